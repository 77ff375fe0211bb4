// key-schedule: epoch after epoch from the initial init secret: group
// context, joiner, welcome and epoch secrets, external key pair, exporter.
#include <string>

#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "protocol_cases.h"

namespace mls_vectors {

// Replays the key schedule of one group, epoch by epoch, against the listed values. Within an
// epoch the group context comes first, because the joiner secret and the epoch secrets take its
// encoded bytes; the welcome and epoch secrets then follow from the joiner and PSK secrets. The
// external key pair and the exporter are derived from the epoch secrets. The init secret is the
// one value carried from one epoch to the next, so the epochs have to run in order.
void run_key_schedule(const nlohmann::json& doc, Report& report) {
  using namespace mls;
  for_each_case(
      doc, report, [&](const crypto::CipherSuite& suite, const nlohmann::json& c, const std::string& where) {
        const Bytes group_id = need_hex(c, "group_id");
        SecureBytes init_secret(need_hex(c, "initial_init_secret"));
        const auto& epochs = c.at("epochs");
        for (std::size_t e = 0; e < epochs.size(); ++e) {
          const auto& ep = epochs.at(e);
          const std::string at = where + " epoch " + std::to_string(e) + ": ";
          GroupContext ctx;
          ctx.cipher_suite = suite.code();
          ctx.group_id = group_id;
          // The position in the list is the epoch number: the first entry is epoch 0, the second
          // epoch 1.
          ctx.epoch = e;
          ctx.tree_hash = need_hex(ep, "tree_hash");
          ctx.confirmed_transcript_hash = need_hex(ep, "confirmed_transcript_hash");
          const Bytes ctx_bytes = *ctx.to_bytes();
          report.check(ctx_bytes == need_hex(ep, "group_context"), at + "group_context");

          const Bytes commit_secret = need_hex(ep, "commit_secret");
          const Bytes psk_secret = need_hex(ep, "psk_secret");
          auto joiner = derive_joiner_secret(suite, init_secret, commit_secret, ctx_bytes);
          if (!joiner.ok()) {
            report.fail(at + joiner.error());
            // Ends the whole case and not just this epoch, since without a joiner secret there is
            // no init secret for the epochs after it.
            return;
          }
          report.check(same_bytes(*joiner, need_hex(ep, "joiner_secret")), at + "joiner_secret");
          auto welcome = derive_welcome_secret(suite, *joiner, psk_secret);
          report.check(welcome.ok() && same_bytes(*welcome, need_hex(ep, "welcome_secret")),
                       at + "welcome_secret");
          auto secrets = derive_epoch_secrets(suite, *joiner, psk_secret, ctx_bytes);
          if (!secrets.ok()) {
            report.fail(at + secrets.error());
            return;
          }
          // The rows hold references into secrets, which has to stay alive and unchanged while
          // they are used. Each name serves both as the key of the expected value and as the text
          // of a failure.
          const struct {
            const char* name;
            const SecureBytes& value;
          } rows[] = {
              {"init_secret", secrets->init_secret},
              {"sender_data_secret", secrets->sender_data_secret},
              {"encryption_secret", secrets->encryption_secret},
              {"exporter_secret", secrets->exporter_secret},
              {"epoch_authenticator", secrets->epoch_authenticator},
              {"external_secret", secrets->external_secret},
              {"confirmation_key", secrets->confirmation_key},
              {"membership_key", secrets->membership_key},
              {"resumption_psk", secrets->resumption_psk},
          };
          for (const auto& row : rows)
            report.check(same_bytes(row.value, need_hex(ep, row.name)), at + row.name);

          auto external = external_key_pair(suite, secrets->external_secret);
          report.check(external.ok() && external->public_key == need_hex(ep, "external_pub"),
                       at + "external_pub");

          const auto& ex = ep.at("exporter");
          // The label is used as its text (the hex digits as given).
          const std::string label = ex.at("label").get<std::string>();
          auto exported = mls_exporter(suite, secrets->exporter_secret, label, need_hex(ex, "context"),
                                       ex.at("length").get<uint32_t>());
          report.check(exported.ok() && same_bytes(*exported, need_hex(ex, "secret")), at + "exporter");

          // Storage form of the epoch secrets.
          auto stored = secrets->to_bytes();
          // A failed encoding is turned into a failed result, so that failing to store and failing
          // to restore end in the same check below.
          auto restored =
              stored.ok() ? EpochSecrets::from_bytes(*stored) : Result<EpochSecrets>(make_error(""));
          report.check(restored.ok() && *restored == *secrets, at + "EpochSecrets storage round trip");

          // Feeds the next epoch. Without it every epoch would start from the initial init secret,
          // and the joiner secret of the second epoch would already be derived from the wrong
          // input.
          init_secret = secrets->init_secret;
        }
      });
}

}  // namespace mls_vectors
