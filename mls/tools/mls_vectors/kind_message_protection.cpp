// message-protection: for a proposal, a commit and application data, the
// given PublicMessage and PrivateMessage unprotect to the raw value, and
// protecting the raw value gives messages that unprotect again (application
// data cannot be a PublicMessage).
#include <string>
#include <variant>

#include "mls/framing.h"
#include "mls/secret_tree.h"
#include "protocol_cases.h"

namespace mls_vectors {

namespace {

using namespace mls;

// Bundles the suite, secrets and signature keys of one case, so that the same set serves both
// directions of the test. For each of the three raw values the given messages are opened and
// compared with it, then the value is signed, protected and opened again by the same check
// functions. Those functions return an empty string on success and the reason otherwise, and the
// callers put that text into the report. All messages come from leaf 1 of a tree with two leaves.
struct Keys {
  // Held by reference, so a Keys value must not outlive the suite it was built from.
  const crypto::CipherSuite& suite;
  Bytes group_context;
  Bytes group_id;
  uint64_t epoch;
  Bytes encryption_secret;
  Bytes sender_data_secret;
  Bytes membership_key;
  crypto::SignaturePrivateKey signer;
  crypto::SignaturePublicKey verifier;
};

using Body = std::variant<ApplicationData, Proposal, Commit>;

// Removes the public message protection with the membership key first, then verifies the signature
// over the result, and only then compares the content. The first step that fails decides the text
// returned.
std::string check_public(const Keys& k, const PublicMessage& pm, const Body& expected) {
  auto ac = unprotect_public(k.suite, pm, k.membership_key, k.group_context);
  if (!ac.ok()) return ac.error();
  auto sig = verify_framed_content(k.suite, *ac, k.verifier, k.group_context);
  if (!sig.ok()) return sig.error();
  if (ac->content.content != expected) return "content differs from the raw value";
  return {};
}

std::string check_private(const Keys& k, const PrivateMessage& pm, const Body& expected) {
  // Builds a new two-leaf tree on every call, so key state used up by one message cannot affect
  // the check of another.
  auto tree = SecretTree::create(k.suite, k.encryption_secret, 2);
  if (!tree.ok()) return tree.error();
  // The signature check is handed in as a callback because the content to verify exists only once
  // the message has been decrypted.
  auto out = unprotect_private(k.suite, pm, *tree, k.sender_data_secret, [&](const AuthenticatedContent& ac) {
    return verify_framed_content(k.suite, ac, k.verifier, k.group_context);
  });
  if (!out.ok()) return out.error();
  if (out->content.content.content != expected) return "content differs from the raw value";
  // Leaf 1 is also the sender that sign writes, so given and freshly protected messages pass the
  // same test.
  if (out->content.content.sender.index != 1) return "sender is not leaf 1";
  return {};
}

// Signs the body as a member at leaf 1. The wire format is needed here already, before any
// protection, so content signed for one format is not reused for the other: run_value signs once
// for each.
Result<AuthenticatedContent> sign(const Keys& k, WireFormat wf, const Body& body) {
  FramedContent fc;
  fc.group_id = k.group_id;
  fc.epoch = k.epoch;
  fc.sender = Sender{SenderType::member, 1};
  fc.content = body;
  auto rng = crypto::Rng::from_os();
  auto ac = sign_framed_content(k.suite, wf, std::move(fc), k.signer, k.group_context, rng);
  // A commit needs a confirmation tag; its value does not matter here.
  if (ac.ok() && ac->auth.confirmation_tag) ac->auth.confirmation_tag = Bytes(k.suite.hash_size(), 0x5a);
  return ac;
}

void run_value(const Keys& k, const nlohmann::json& c, const char* name, const Body& body, Report& report,
               const std::string& where) {
  const std::string at = where + " " + name + ": ";
  const bool application = std::holds_alternative<ApplicationData>(body);
  if (!application) {
    auto msg = MLSMessage::from_bytes(need_hex(c, (std::string(name) + "_pub").c_str()));
    // Null both when decoding fails and when the message is of another kind, so one test covers
    // the two cases.
    const auto* pm = msg.ok() ? std::get_if<PublicMessage>(&msg->body) : nullptr;
    report.check(pm != nullptr && check_public(k, *pm, body).empty(),
                 at + "given PublicMessage" + (pm ? " " + check_public(k, *pm, body) : std::string()));
  }
  {
    auto ac = sign(k, WireFormat::public_message, body);
    // A signing error is passed on as a failed result, so the code below has just one result to
    // look at.
    auto pm = ac.ok() ? protect_public(k.suite, *ac, k.membership_key, k.group_context)
                      : Result<PublicMessage>(make_error(ac.error()));
    // For application data the expectation is reversed: an error is the pass and a message is the
    // failure.
    if (application) {
      report.check(!pm.ok(), at + "protecting as PublicMessage must fail");
    } else {
      std::string err = pm.ok() ? check_public(k, *pm, body) : pm.error();
      report.check(err.empty(), at + "protected PublicMessage " + err);
    }
  }
  {
    auto msg = MLSMessage::from_bytes(need_hex(c, (std::string(name) + "_priv").c_str()));
    const auto* pm = msg.ok() ? std::get_if<PrivateMessage>(&msg->body) : nullptr;
    // An empty err means success here and in the blocks like this one; the text is appended to the
    // check's label.
    std::string err = pm ? check_private(k, *pm, body) : "not a PrivateMessage";
    report.check(err.empty(), at + "given PrivateMessage " + err);
  }
  {
    auto ac = sign(k, WireFormat::private_message, body);
    // This tree belongs to the sending side. The receiving side gets its own inside check_private,
    // built from the same encryption secret, so the two share no ratchet state.
    auto tree = SecretTree::create(k.suite, k.encryption_secret, 2);
    auto rng = crypto::Rng::from_os();
    std::string err;
    if (!ac.ok()) {
      err = ac.error();
    } else if (!tree.ok()) {
      err = tree.error();
    } else {
      auto pm = protect_private(k.suite, *ac, *tree, k.sender_data_secret, 0, rng);
      if (!pm.ok()) {
        err = pm.error();
      } else {
        // Through the wire form, as a receiver gets it.
        MLSMessage m;
        m.body = *pm;
        auto back = MLSMessage::from_bytes(*m.to_bytes());
        err = back.ok() ? check_private(k, std::get<PrivateMessage>(back->body), body) : back.error();
      }
    }
    report.check(err.empty(), at + "protected PrivateMessage " + err);
  }
}

// Some files give an ECDSA private scalar without its leading zero bytes;
// the signature keys take the fixed-length form.
Bytes ecdsa_scalar(const crypto::CipherSuite& suite, Bytes priv) {
  std::size_t size = 0;
  switch (suite.signature_scheme()) {
    case crypto::SignatureScheme::EcdsaSecp256r1Sha256:
      size = 32;
      break;
    case crypto::SignatureScheme::EcdsaSecp384r1Sha384:
      size = 48;
      break;
    // 521 bits do not fit into 65 bytes, which hold 520, so the fixed length is 66.
    case crypto::SignatureScheme::EcdsaSecp521r1Sha512:
      size = 66;
      break;
    // Keys of other schemes are passed through unchanged.
    default:
      return priv;
  }
  // The zeros go in front because the scalar is big-endian, which keeps its value the same: a
  // 31-byte P-256 scalar gets one zero byte and becomes 32 long. A scalar that already has the
  // full length or more is left as it is.
  if (priv.size() < size) priv.insert(priv.begin(), size - priv.size(), 0);
  return priv;
}

}  // namespace

void run_message_protection(const nlohmann::json& doc, Report& report) {
  for_each_case(
      doc, report, [&](const crypto::CipherSuite& suite, const nlohmann::json& c, const std::string& where) {
        GroupContext ctx;
        ctx.cipher_suite = suite.code();
        ctx.group_id = need_hex(c, "group_id");
        ctx.epoch = c.at("epoch").get<uint64_t>();
        ctx.tree_hash = need_hex(c, "tree_hash");
        ctx.confirmed_transcript_hash = need_hex(c, "confirmed_transcript_hash");
        auto signer = crypto::SignaturePrivateKey::from_bytes(
            suite.signature_scheme(), ecdsa_scalar(suite, need_hex(c, "signature_priv")));
        auto verifier =
            crypto::SignaturePublicKey::from_bytes(suite.signature_scheme(), need_hex(c, "signature_pub"));
        if (!signer.ok() || !verifier.ok()) {
          // Reports the signer's error if there is one, otherwise the verifier's; with both broken
          // only the first is shown.
          report.fail(where + ": signature keys: " + (signer.ok() ? verifier.error() : signer.error()));
          return;
        }
        // The values are matched to the members of Keys by position, and several neighbours have
        // the same type. Swapping two of the secrets would still compile and would surface only as
        // failing checks.
        const Keys k{suite,
                     *ctx.to_bytes(),
                     ctx.group_id,
                     ctx.epoch,
                     need_hex(c, "encryption_secret"),
                     need_hex(c, "sender_data_secret"),
                     need_hex(c, "membership_key"),
                     *signer,
                     *verifier};
        auto proposal = Proposal::from_bytes(need_hex(c, "proposal"));
        auto commit = Commit::from_bytes(need_hex(c, "commit"));
        // Both raw values must decode before anything is run, since they are what the messages are
        // compared with.
        if (!proposal.ok() || !commit.ok()) {
          report.fail(where + ": raw values: " + (proposal.ok() ? commit.error() : proposal.error()));
          return;
        }
        run_value(k, c, "proposal", Body(*proposal), report, where);
        run_value(k, c, "commit", Body(*commit), report, where);
        // Application data has no structure to decode, so the raw bytes are wrapped directly.
        run_value(k, c, "application", Body(ApplicationData{need_hex(c, "application")}), report, where);
      });
}

}  // namespace mls_vectors
