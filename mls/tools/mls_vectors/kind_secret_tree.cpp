// secret-tree: sender-data key and nonce, then the handshake and application
// keys and nonces of every listed leaf and generation.
#include <string>

#include "mls/framing.h"
#include "mls/secret_tree.h"
#include "protocol_cases.h"

namespace mls_vectors {

// Checks the keys for sender data first, which need no tree, and then those a secret tree gives
// out for its leaves. One tree serves all the lookups of a case, so its state moves on as keys are
// taken. The storage round trip comes last and therefore covers a tree that has been used, not a
// new one.
void run_secret_tree(const nlohmann::json& doc, Report& report) {
  using namespace mls;
  for_each_case(
      doc, report, [&](const crypto::CipherSuite& suite, const nlohmann::json& c, const std::string& where) {
        const auto& sd = c.at("sender_data");
        // The ciphertext is an input to the derivation, so the key and nonce belong to this one
        // message.
        auto sdk = sender_data_key(suite, need_hex(sd, "sender_data_secret"), need_hex(sd, "ciphertext"));
        report.check(sdk.ok() && same_bytes(sdk->key, need_hex(sd, "key")), where + ": sender data key");
        report.check(sdk.ok() && same_bytes(sdk->nonce, need_hex(sd, "nonce")),
                     where + ": sender data nonce");

        const auto& leaves = c.at("leaves");
        // The tree gets one leaf for each entry of the list, so the index of an entry is also its
        // leaf index.
        auto tree =
            SecretTree::create(suite, need_hex(c, "encryption_secret"), static_cast<uint32_t>(leaves.size()));
        if (!tree.ok()) {
          report.fail(where + ": " + tree.error());
          return;
        }
        for (uint32_t leaf = 0; leaf < leaves.size(); ++leaf) {
          for (const auto& g : leaves.at(leaf)) {
            const uint32_t gen = g.at("generation").get<uint32_t>();
            const std::string at =
                where + " leaf " + std::to_string(leaf) + " generation " + std::to_string(gen) + ": ";
            // The handshake and application ratchets of a leaf are separate, so the same
            // generation is taken from each.
            auto hs = tree->take_receiving_key(leaf, RatchetType::handshake, gen);
            auto app = tree->take_receiving_key(leaf, RatchetType::application, gen);
            if (!hs.ok() || !app.ok()) {
              report.fail(at + (hs.ok() ? app.error() : hs.error()));
              // Goes on with the next generation, so one failed lookup does not hide the results
              // of the others.
              continue;
            }
            report.check(same_bytes(hs->key, need_hex(g, "handshake_key")), at + "handshake_key");
            report.check(same_bytes(hs->nonce, need_hex(g, "handshake_nonce")), at + "handshake_nonce");
            report.check(same_bytes(app->key, need_hex(g, "application_key")), at + "application_key");
            report.check(same_bytes(app->nonce, need_hex(g, "application_nonce")), at + "application_nonce");
          }
        }
        // The stored form gives back the same tree.
        auto stored = tree->to_bytes();
        auto restored =
            stored.ok() ? SecretTree::from_bytes(suite, *stored) : Result<SecretTree>(make_error(""));
        // Compares the encodings of the two trees: the restored one must store to the same bytes.
        report.check(restored.ok() && restored->to_bytes().ok() && *restored->to_bytes() == *stored,
                     where + ": secret tree storage round trip");
      });
}

}  // namespace mls_vectors
