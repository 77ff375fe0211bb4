/*
 * Stores, removes and looks up pre-shared keys. External ones are written, removed and read under
 * the text of a typed identifier, so a key is found again only if that text comes out the same.
 * Resumption secrets are only read here: load_psk tries the group's ring of epochs first and then
 * the secrets of its current epoch.
 */
#include "mls/group_psk.h"

#include <string>

#include "mls/records.h"

namespace mls {

namespace {

PreSharedKeyID external_id(ByteSpan psk_id) {
  PreSharedKeyID id;
  id.psktype = PskType::external;
  id.psk_id.assign(psk_id.begin(), psk_id.end());
  return id;
}

}  // namespace

Status store_external_psk(Storage& storage, ByteSpan psk_id, const SecureBytes& secret) {
  PskBundle bundle{secret};
  return storage.write(label::psk, psk_key_text(external_id(psk_id)), bundle.to_json());
}

Status remove_external_psk(Storage& storage, ByteSpan psk_id) {
  return storage.remove(label::psk, psk_key_text(external_id(psk_id)));
}

// Failures to read or parse are passed on as they are; the "Missing" errors mean that the storage
// answered but held no such secret.
Result<SecureBytes> load_psk(const Storage& storage, const PreSharedKeyID& id) {
  if (id.psktype == PskType::external) {
    MLS_TRY_ASSIGN(auto json, storage.read(label::psk, psk_key_text(id)));
    if (!json) return make_error("Missing pre-shared key: no external PSK with this identifier is stored");
    MLS_TRY_ASSIGN(auto bundle, PskBundle::from_json(*json));
    return std::move(bundle.secret);
  }
  MLS_TRY_ASSIGN(auto ring_json, storage.read_group(label::resumption_psk, id.psk_group_id));
  // A ring that lacks this epoch is no error: the search goes on to the current epoch.
  if (ring_json) {
    MLS_TRY_ASSIGN(auto ring, resumption_psk_store_from_json(*ring_json));
    if (auto secret = ring.find(id.psk_epoch)) return std::move(*secret);
  }
  // The current epoch's resumption secret is held even without a ring.
  MLS_TRY_ASSIGN(auto ctx_json, storage.read_group(label::group_context, id.psk_group_id));
  if (ctx_json) {
    MLS_TRY_ASSIGN(auto ctx, group_context_from_json(*ctx_json));
    MLS_TRY_ASSIGN(auto es_json, storage.read_group(label::epoch_secrets, id.psk_group_id));
    // The stored epoch secrets are taken as those of the context's epoch, so they answer for that
    // number only.
    if (ctx.epoch == id.psk_epoch && es_json) {
      MLS_TRY_ASSIGN(auto es, EpochSecretsRecord::from_json(*es_json));
      return std::move(es.resumption_psk);
    }
  }
  return make_error("Missing pre-shared key: no resumption secret of epoch " + std::to_string(id.psk_epoch) +
                    " of that group is held");
}

Result<std::vector<uint64_t>> resumption_psk_epochs(const Storage& storage, ByteSpan group_id) {
  MLS_TRY_ASSIGN(auto ring_json, storage.read_group(label::resumption_psk, group_id));
  if (!ring_json) return std::vector<uint64_t>{};
  MLS_TRY_ASSIGN(auto ring, resumption_psk_store_from_json(*ring_json));
  return ring.epochs();
}

}  // namespace mls
