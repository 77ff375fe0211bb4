// crypto-basics: RefHash, ExpandWithLabel, DeriveSecret, DeriveTreeSecret,
// SignWithLabel/VerifyWithLabel and EncryptWithLabel/DecryptWithLabel.
#include <string>

#include "mls/crypto/cipher_suite.h"
#include "protocol_cases.h"

namespace mls_vectors {

namespace {

using mls::Bytes;
using mls::crypto::CipherSuite;

// Gives an empty string when the member is missing or not a string, so a caller cannot tell these
// from an empty label. An obj that is not a JSON object also ends up here, since find then returns
// end().
std::string str_member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether `derive` gives the case's "out". It is called only when the inputs
// (`inputs_ok`) and "out" decoded.
template <typename Derive>
bool derives_out(const nlohmann::json& e, bool inputs_ok, Derive derive) {
  auto out = hex_member(e, "out");
  // Returning before derive runs is what lets the callers' lambdas dereference their optional
  // inputs without checking them again.
  if (!inputs_ok || !out) return false;
  auto r = derive();
  return r.ok() && same_bytes(*r, *out);
}

// Runs six independent checks, each in its own block with its own report entry, so a failed
// comparison in one does not keep the others from running. A section that is absent altogether
// makes at() throw instead of being reported here.
void run_case(const CipherSuite& suite, const nlohmann::json& c, Report& report, const std::string& where) {
  const auto& rh = c.at("ref_hash");
  {
    auto value = hex_member(rh, "value");
    auto out = hex_member(rh, "out");
    // The order of the operands matters: value and out are dereferenced only after both are known
    // to be present.
    report.check(value && out && same_bytes(suite.ref_hash(str_member(rh, "label"), *value), *out),
                 where + ": ref_hash");
  }
  {
    const auto& e = c.at("expand_with_label");
    auto secret = hex_member(e, "secret");
    auto context = hex_member(e, "context");
    // The lambda reads the output length from the case itself, so expand_with_label has to return
    // exactly as many bytes as "out" holds.
    report.check(derives_out(e, secret && context,
                             [&] {
                               return suite.expand_with_label(*secret, str_member(e, "label"), *context,
                                                              e.at("length").get<uint16_t>());
                             }),
                 where + ": expand_with_label");
  }
  {
    const auto& e = c.at("derive_secret");
    auto secret = hex_member(e, "secret");
    // has_value() is spelled out because an optional does not convert to a bool argument
    // implicitly; the && of the block above does that conversion itself.
    report.check(derives_out(e, secret.has_value(),
                             [&] { return suite.derive_secret(*secret, str_member(e, "label")); }),
                 where + ": derive_secret");
  }
  {
    const auto& e = c.at("derive_tree_secret");
    auto secret = hex_member(e, "secret");
    report.check(derives_out(e, secret.has_value(),
                             [&] {
                               return suite.derive_tree_secret(*secret, str_member(e, "label"),
                                                               e.at("generation").get<uint32_t>(),
                                                               e.at("length").get<uint16_t>());
                             }),
                 where + ": derive_tree_secret");
  }
  {
    const auto& e = c.at("sign_with_label");
    auto priv = hex_member(e, "priv");
    auto pub = hex_member(e, "pub");
    auto content = hex_member(e, "content");
    auto sig = hex_member(e, "signature");
    std::string label = str_member(e, "label");
    // Holds the first reason for failure; empty means that all steps passed. The chain goes from
    // the given signature to the private key, its public half, and last a signature made here, so
    // the message tells which step broke.
    std::string why;
    if (!priv || !pub || !content || !sig) {
      why = "malformed case";
    } else if (auto v = suite.verify_with_label(*pub, label, *content, *sig); !v.ok()) {
      why = "given signature: " + v.error();
    } else {
      auto key = mls::crypto::SignaturePrivateKey::from_bytes(suite.signature_scheme(), *priv);
      if (!key.ok()) {
        why = "private key: " + key.error();
      } else if (!same_bytes(key->public_bytes(), *pub)) {
        // Checked before signing, so that a later failure of the own signature cannot come from a
        // mismatched key pair.
        why = "public key of the private key differs";
      } else if (auto s = suite.sign_with_label(*key, label, *content); !s.ok()) {
        // The new signature is verified, not compared with the given one, because ECDSA schemes
        // can produce different bytes for the same content.
        why = "sign: " + s.error();
      } else if (auto v2 = suite.verify_with_label(*pub, label, *content, *s); !v2.ok()) {
        why = "own signature: " + v2.error();
      }
    }
    report.check(why.empty(), where + ": sign_with_label: " + why);
  }
  {
    const auto& e = c.at("encrypt_with_label");
    auto priv = hex_member(e, "priv");
    auto pub = hex_member(e, "pub");
    auto context = hex_member(e, "context");
    auto pt = hex_member(e, "plaintext");
    auto kem_output = hex_member(e, "kem_output");
    auto ct = hex_member(e, "ciphertext");
    std::string label = str_member(e, "label");
    std::string why;
    if (!priv || !pub || !context || !pt || !kem_output || !ct) {
      // The given ciphertext comes first: it tests decryption alone against known data, before the
      // round trip below depends on it.
      why = "malformed case";
    } else if (auto d = suite.decrypt_with_label(*priv, label, *context, *kem_output, *ct); !d.ok()) {
      why = "given ciphertext: " + d.error();
    } else if (!same_bytes(*d, *pt)) {
      why = "given ciphertext: wrong plaintext";
    } else {
      auto rng = mls::crypto::Rng::from_os();
      // Encryption draws a fresh ephemeral key, so kem_output and ciphertext differ from the given
      // ones on each run. Decrypting them back to the plaintext is the way to check them.
      auto enc = suite.encrypt_with_label(*pub, label, *context, *pt, rng);
      if (!enc.ok()) {
        why = "encrypt: " + enc.error();
      } else if (auto d2 = suite.decrypt_with_label(*priv, label, *context, enc->kem_output, enc->ciphertext);
                 !d2.ok() || !same_bytes(*d2, *pt)) {
        // Covers both a decryption that fails and one that succeeds with other bytes.
        why = "own ciphertext does not decrypt";
      }
    }
    report.check(why.empty(), where + ": encrypt_with_label: " + why);
  }
}

}  // namespace

void run_crypto_basics(const nlohmann::json& doc, Report& report) {
  for_each_case(doc, report,
                [&](const CipherSuite& suite, const nlohmann::json& c, const std::string& where) {
                  // The prefix in where identifies the case, and run_case appends the name of the
                  // check to it.
                  run_case(suite, c, report, where);
                });
}

}  // namespace mls_vectors
