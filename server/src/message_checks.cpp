/*
 * Reads the JSON envelope bodies and base64 texts of requests and tests the MLS message inside
 * against a conversation and epoch, without any group state. The checks share one path:
 * CheckMemory counts the memory about to be used, the base64 is decoded, limits_for bounds the MLS
 * decoding, and the fields the library reports are compared. Unfit input gives false or none,
 * while a lack of memory throws a 503. The reservation passed in belongs to the caller, but a
 * check empties it when it ends.
 */
#include "message_checks.h"

#include <mls/framing.h>
#include <mls/inspect.h>

#include <nlohmann/json.hpp>
#include <utility>

namespace relay {

namespace {

// The value of a base64 digit, noting which alphabet it belongs to; -1 for
// anything else.
int digit_value(char c, bool& standard, bool& url_safe) {
  // Letters and digits belong to both alphabets, so they set neither flag: 'B' gives 1, 'b' gives
  // 27 and '3' gives 55.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '/') {
    standard = true;
    return c == '+' ? 62 : 63;
  }
  if (c == '-' || c == '_') {
    url_safe = true;
    return c == '-' ? 62 : 63;
  }
  return -1;
}

// The members "v", "t" and "d" of an envelope body, read as its JSON text
// goes: the body is one object of scalar members, and a nested value fails
// the reading before anything is built of it (the text is 6 MiB at most).
class BodyReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<int64_t> version;
  std::optional<std::string> kind, data;

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t n) override {
    // The parser calls this for integers written with a minus sign, so the value stored here never
    // equals the 1 that envelope_message asks for.
    if (key_ == "v") version = n;
    return scalar();
  }
  bool number_unsigned(number_unsigned_t n) override {
    // Versions above 1 become none instead of being cast, so a huge unsigned number cannot turn
    // into another int64_t value. Of the two kept values, 0 and 1, envelope_message accepts 1.
    if (key_ == "v") version = n <= 1 ? std::optional<int64_t>(static_cast<int64_t>(n)) : std::nullopt;
    return scalar();
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool string(string_t& s) override {
    // key_ still holds the last key read, so when a member is repeated its later string replaces
    // the earlier one. Strings under other keys are let through and dropped.
    if (key_ == "t") kind = std::move(s);
    if (key_ == "d") data = std::move(s);
    return scalar();
  }
  bool binary(binary_t&) override { return false; }
  // exchange returns the former value: the first object finds false and is accepted, and an object
  // nested in it finds true, which stops the parse.
  bool start_object(std::size_t) override { return !std::exchange(opened_, true); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool scalar() { return opened_; }  // a value outside the object: not a body
  bool opened_ = false;
  std::string key_;
};

mls::Bytes group_id_of(const std::string& conversation_id) {
  return mls::Bytes(conversation_id.begin(), conversation_id.end());
}

// What one check holds, counted before it is taken; given back when the
// check ends.
class CheckMemory {
 public:
  explicit CheckMemory(http::Reservation& memory) : memory_(memory) {}
  // Tying the release to scope gives the memory back on early returns and when take throws partway
  // through a check. The checks declare this object before their buffers, so the buffers are
  // destroyed first.
  ~CheckMemory() { memory_.release(); }
  CheckMemory(const CheckMemory&) = delete;
  CheckMemory& operator=(const CheckMemory&) = delete;

  void take(std::size_t bytes) {
    if (!memory_.grow(bytes)) throw HttpError{503, "server_busy", 1};
  }
  // The bounds of a decoding of `bytes` bytes, whose values are counted
  // now: at most twice what the limits let them count (lists grow by
  // doubling).
  mls::DecodeLimits limits_for(std::size_t bytes) {
    mls::DecodeLimits limits;
    limits.max_tree_nodes = kMaxTreeNodes;
    limits.max_proposals = kMaxCommitProposals;
    limits.max_extensions = kMaxExtensions;
    // For a message of 1000 bytes this is 4 * 1000 + 8192 = 12192, and the next line reserves
    // twice that, 24384.
    limits.max_memory = kDecodedPerByte * bytes + kDecodedBase;
    take(2 * limits.max_memory);
    return limits;
  }

 private:
  http::Reservation& memory_;
};

// The MLS message of an envelope body, its text and its bytes counted.
std::optional<std::vector<uint8_t>> counted_message(std::string_view body, std::string_view kind,
                                                    CheckMemory& memory) {
  // The body's whole length stands for its base64 text, an upper bound: a body of 4000 bytes
  // counts 4000 + 3000 = 7000.
  memory.take(body.size() + body.size() / 4 * 3);  // the base64 text, then its bytes
  return envelope_message(body, kind);
}

}  // namespace

std::optional<std::vector<uint8_t>> decode_base64_padded(std::string_view text) {
  const std::size_t n = text.size();
  // An empty text passes and decodes to an empty vector, not to none.
  if (n % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Just the last two characters are looked at as padding. An '=' further left reaches digit_value
  // and is refused there, as in "A===".
  if (n > 0 && text[n - 1] == '=') padding = n > 1 && text[n - 2] == '=' ? 2 : 1;
  bool standard = false, url_safe = false;
  std::vector<uint8_t> out;
  out.reserve(n / 4 * 3);
  uint32_t acc = 0;
  for (std::size_t i = 0; i < n - padding; ++i) {
    const int v = digit_value(text[i], standard, url_safe);
    if (v < 0) return std::nullopt;
    // Each digit adds six bits, so four digits fill 24 bits, or three bytes: "TWFu" gives 19, 22,
    // 5, 46, which makes 0x4D616E, the bytes of "Man".
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
    }
  }
  if (standard && url_safe) return std::nullopt;
  if (padding == 2) {
    // Two digits hold 12 bits for one byte, and the four spare bits must be zero so that a value
    // has one spelling per alphabet: "TQ==" gives 0x4D0 and decodes to 'M', while "TR==" gives
    // 0x4D1 and is refused.
    if ((acc & 0x0F) != 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (padding == 1) {
    // Three digits hold 18 bits: two bytes, then two spare bits that must be zero. "TWE=" gives
    // "Ma".
    if ((acc & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

std::optional<std::vector<uint8_t>> envelope_message(std::string_view body, std::string_view kind) {
  BodyReader reader;
  // A member that was not seen is an empty optional, which compares unequal to the value wanted,
  // so a missing "v" or "t" is refused like a wrong one.
  if (!nlohmann::json::sax_parse(body, &reader) || reader.version != 1 || reader.kind != kind || !reader.data)
    return std::nullopt;
  return decode_base64_padded(*reader.data);
}

bool is_commit_of(std::string_view body, const std::string& conversation_id, uint64_t epoch,
                  http::Reservation& memory) {
  CheckMemory counted(memory);
  const auto message = counted_message(body, "commit", counted);
  if (!message) return false;
  mls::DecodeLimits limits = counted.limits_for(message->size());
  const auto header = mls::inspect_message_header(*message, &limits);
  return header.ok() && header->content_type == mls::ContentType::commit &&
         (header->wire_format == mls::WireFormat::private_message ||
          header->sender_type == mls::SenderType::new_member_commit) &&
         header->group_id == group_id_of(conversation_id) && header->epoch == epoch;
}

bool is_group_info_of(std::string_view base64, const std::string& conversation_id, uint64_t epoch,
                      http::Reservation& memory) {
  // Runs the full check and drops the keys, so that this function and group_info_keys_of accept
  // the same inputs.
  return group_info_keys_of(base64, conversation_id, epoch, memory).has_value();
}

bool is_welcome(std::string_view body, http::Reservation& memory) {
  CheckMemory counted(memory);
  const auto message = counted_message(body, "welcome", counted);
  if (!message) return false;
  mls::DecodeLimits limits = counted.limits_for(message->size());
  // Just the wire format is compared: a Welcome carries its group information encrypted, so there
  // is no group id or epoch to read here.
  const auto wire_format = mls::inspect_wire_format(*message, &limits);
  return wire_format.ok() && *wire_format == mls::WireFormat::welcome;
}

std::optional<GroupMessage> group_message_of(std::string_view body, const std::string& conversation_id,
                                             http::Reservation& memory) {
  CheckMemory counted(memory);
  const auto message = counted_message(body, "mls", counted);
  if (!message) return std::nullopt;
  mls::DecodeLimits limits = counted.limits_for(message->size());
  const auto header = mls::inspect_message_header(*message, &limits);
  if (!header.ok() || header->wire_format != mls::WireFormat::private_message ||
      header->group_id != group_id_of(conversation_id) || header->content_type == mls::ContentType::commit)
    return std::nullopt;
  // Commits were refused above, so the flag tells a proposal from an application message.
  return GroupMessage{header->epoch, header->content_type == mls::ContentType::proposal};
}

bool GroupInfoKeys::holds(const std::vector<uint8_t>& key) const {
  for (const auto& leaf : leaves)
    if (leaf.second == key) return true;
  return false;
}

// The pointer goes into `leaves`: it holds while the object lives and its list is not changed.
const std::vector<uint8_t>* GroupInfoKeys::key_of(uint32_t leaf) const {
  for (const auto& l : leaves)
    if (l.first == leaf) return &l.second;
  return nullptr;
}

// Each leaf as its index (4 bytes), its key's length (2 bytes) and its key.
std::string GroupInfoKeys::stored_leaves() const {
  std::string out;
  for (const auto& [leaf, key] : leaves) {
    // The most significant byte goes first: leaf 258 is written as 0, 0, 1, 2. from_stored_leaves
    // reads the same order.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((leaf >> shift) & 0xff));
    out.push_back(static_cast<char>((key.size() >> 8) & 0xff));
    out.push_back(static_cast<char>(key.size() & 0xff));
    out.append(key.begin(), key.end());
  }
  return out;
}

// signer_key is not part of the stored form and stays empty in the result. An empty text gives an
// object without leaves, not none.
std::optional<GroupInfoKeys> GroupInfoKeys::from_stored_leaves(std::string_view stored) {
  GroupInfoKeys keys;
  std::size_t at = 0;
  // The step through unsigned char keeps a byte such as 0xFF at 255; a signed char would widen to
  // 0xFFFFFFFF and spoil the ORs below.
  auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(stored[i])); };
  while (at < stored.size()) {
    // Six bytes are the fixed part, four of index and two of length. Comparing what is left,
    // rather than adding to `at`, cannot overflow.
    if (stored.size() - at < 6) return std::nullopt;
    const uint32_t leaf = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    const std::size_t size = byte(at + 4) << 8 | byte(at + 5);
    at += 6;
    if (stored.size() - at < size) return std::nullopt;
    keys.leaves.emplace_back(leaf, std::vector<uint8_t>(stored.begin() + at, stored.begin() + at + size));
    at += size;
  }
  return keys;
}

std::optional<GroupInfoKeys> group_info_keys_of(std::string_view base64, const std::string& conversation_id,
                                                uint64_t epoch, http::Reservation& memory) {
  CheckMemory counted(memory);
  counted.take(base64.size() / 4 * 3);
  const auto bytes = decode_base64_padded(base64);
  if (!bytes) return std::nullopt;
  // The tree's nodes are counted first, without building it: then the
  // memory of the check of a tree that large.
  mls::DecodeLimits limits = counted.limits_for(bytes->size());
  const auto nodes = mls::group_info_tree_nodes(*bytes, false, &limits);
  if (!nodes.ok()) return std::nullopt;
  counted.take(mls::group_info_check_memory(*nodes, limits.memory));
  // The same limits serve a second decoding, so its counter starts again from zero; otherwise the
  // first pass would use up part of the second one's max_memory.
  limits.memory = 0;
  const auto summary = mls::inspect_group_info_bytes(*bytes, false, &limits);
  if (!summary.ok() || summary->group_id != group_id_of(conversation_id) || summary->epoch != epoch)
    return std::nullopt;
  GroupInfoKeys keys;
  keys.signer_key = summary->signer_signature_key;
  // member_leaves and member_signature_keys run in parallel: entry i of both describes the same
  // member.
  for (std::size_t i = 0; i < summary->member_leaves.size(); ++i)
    keys.leaves.emplace_back(summary->member_leaves[i], summary->member_signature_keys[i]);
  return keys;
}

std::optional<CommitSender> commit_sender_of(std::string_view body, http::Reservation& memory) {
  CheckMemory counted(memory);
  const auto message = counted_message(body, "commit", counted);
  if (!message) return std::nullopt;
  mls::DecodeLimits limits = counted.limits_for(message->size());
  auto parsed = mls::parse_protocol_message(*message, &limits);
  if (!parsed.ok() || parsed->content_type() != mls::ContentType::commit) return std::nullopt;
  CommitSender out;
  const mls::PublicMessage* in_clear = parsed->public_message();
  // A PrivateMessage hides its sender, so the defaults are returned: in_the_clear false,
  // member_or_joiner true, and no removed leaves.
  if (!in_clear) return out;
  out.in_the_clear = true;
  const mls::SenderType type = in_clear->content.sender.sender_type;
  out.external = type == mls::SenderType::new_member_commit;
  out.member_or_joiner = type == mls::SenderType::member || out.external;
  const auto* commit = std::get_if<mls::Commit>(&in_clear->content.content);
  if (!commit) return std::nullopt;
  if (commit->path) out.joiner_key = commit->path->leaf_node.signature_key;
  for (const mls::ProposalOrRef& item : commit->proposals) {
    const mls::Proposal* proposal = item.proposal();
    if (!proposal) {
      out.other_proposals = true;  // a reference: an external commit carries its proposals by value
      continue;
    }
    if (const auto* remove = std::get_if<mls::Remove>(&proposal->body)) {
      // Leaves are kept in the commit's order, repeats included, so a caller can require exactly
      // one particular leaf.
      out.removed.push_back(remove->removed);
      continue;
    }
    const mls::ProposalType t = proposal->proposal_type();
    // ExternalInit and pre-shared keys may accompany an external commit without setting the flag;
    // an Add, for example, sets it.
    if (t != mls::proposal_type::external_init && t != mls::proposal_type::psk) out.other_proposals = true;
  }
  return out;
}

}  // namespace relay
