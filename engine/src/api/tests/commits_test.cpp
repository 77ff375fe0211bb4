// Commits, proposals and the pending proposal queue, between engines on their
// own database files (closed and reopened between steps).
#include "engine/commits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "engine/lifetime.h"
#include "engine_fixture.h"
#include "mls/codec.h"
#include "mls/group.h"

namespace kestrel::engine {
namespace {

using test::Device;
using test::make_device;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const MlsCiphersuite kSuite = MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
constexpr uint16_t kCustomType = 0xF0A1;
constexpr uint16_t kCustomExtension = 0xFF00;

mls::Bytes B(const std::string& s) { return mls::Bytes(s.begin(), s.end()); }

// Whether bytes are an MLSMessage, or only the bare structure T.
enum class Form { message, bare, neither };
template <typename T>
Form form_of(const mls::Bytes& bytes) {
  if (mls::MLSMessage::from_bytes(bytes).ok()) return Form::message;
  if (T::from_bytes(bytes).ok()) return Form::bare;
  return Form::neither;
}

// One device with its engine on its own file.
struct Party {
  std::string name;
  Device device;
  std::filesystem::path path;
  std::shared_ptr<MlsEngine> engine;

  void open() {
    auto e = MlsEngine::create(path.string(), test::engine_key(7));
    ASSERT_TRUE(e.ok()) << e.error();
    engine = *e;
  }
  void reopen() {
    engine->close();
    open();
  }
  std::string file() const { return test::read_file(path); }
  mls::Bytes identity() const { return B(name); }
};

// Custom proposals and extensions need every leaf to list their types.
MlsCapabilities capabilities() {
  MlsCapabilities c;
  c.proposals = {kCustomType};
  c.extensions = {kCustomExtension};
  return c;
}

class CommitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrel_commits_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    parties_.clear();
    std::filesystem::remove_all(dir_);
  }

  Party& party(const std::string& name) {
    auto p = std::make_unique<Party>();
    p->name = name;
    p->device = make_device();
    p->path = dir_ / (name + ".db");
    p->open();
    parties_.push_back(std::move(p));
    return *parties_.back();
  }

  mls::Bytes create_group(Party& p, MlsGroupConfig config = MlsGroupConfig::default_config(kSuite)) {
    auto r = p.engine->create_group_with_builder(config, p.device.signer(), p.identity(),
                                                 p.device.public_key(), gid_, std::nullopt, std::nullopt,
                                                 std::nullopt, capabilities(), std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error();
    return gid_;
  }

  mls::Bytes key_package(Party& p) {
    KeyPackageOptions options;
    options.capabilities = capabilities();
    auto r = p.engine->create_key_package_with_options(kSuite, p.device.signer(), p.identity(),
                                                       p.device.public_key(), options, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->key_package : mls::Bytes();
  }

  // The new member joins from the welcome (an MLSMessage) in its engine.
  void join(Party& p, const mls::Bytes& welcome,
            MlsGroupConfig config = MlsGroupConfig::default_config(kSuite)) {
    auto joined = p.engine->run_persisted<Unit>(
        Load::global(), [&](EngineProvider& provider) -> mls::Result<Persist<Unit>> {
          MLS_TRY_ASSIGN(mls::MLSMessage m, mls::MLSMessage::from_bytes(welcome));
          MLS_TRY_ASSIGN(auto staged,
                         mls::StagedWelcome::stage(provider.storage(), config.to_join_config(),
                                                   std::get<mls::Welcome>(m.body), std::nullopt, unix_now()));
          MLS_TRY_ASSIGN(mls::Group group, staged.into_group(provider.storage()));
          return Persist<Unit>{Unit{}, group.group_id()};
        });
    ASSERT_TRUE(joined.ok()) << p.name << ": " << joined.error();
    p.reopen();
  }

  // Processes one message in the member's engine; a commit is merged.
  mls::Result<mls::ProcessedMessage::Kind> process(Party& p, const mls::Bytes& message) {
    auto r = p.engine->run_persisted<mls::ProcessedMessage::Kind>(
        Load::for_group(gid_),
        [&](EngineProvider& provider) -> mls::Result<Persist<mls::ProcessedMessage::Kind>> {
          MLS_TRY_ASSIGN(mls::Group group, MlsEngine::load_group(gid_, provider));
          MLS_TRY_ASSIGN(mls::MLSMessage m, mls::MLSMessage::from_bytes(message));
          MLS_TRY_ASSIGN(mls::ProcessedMessage processed, group.process_message(m, unix_now()));
          if (processed.staged) MLS_TRY_STATUS(group.merge_staged_commit(*processed.staged));
          return Persist<mls::ProcessedMessage::Kind>{processed.kind, gid_};
        });
    p.reopen();
    return r;
  }

  template <typename T, typename F>
  mls::Result<T> read(Party& p, F f) {
    return p.engine->run_read_only<T>(Load::for_group(gid_), [&](EngineProvider& provider) -> mls::Result<T> {
      MLS_TRY_ASSIGN(mls::Group group, MlsEngine::load_group(gid_, provider));
      return f(group);
    });
  }
  uint64_t epoch(Party& p) {
    auto e = read<uint64_t>(p, [](mls::Group& g) -> mls::Result<uint64_t> { return g.epoch(); });
    EXPECT_TRUE(e.ok()) << e.error();
    return e.ok() ? *e : UINT64_MAX;
  }
  mls::Bytes authenticator(Party& p) {
    auto a = read<mls::Bytes>(p, [](mls::Group& g) { return g.epoch_authenticator(); });
    EXPECT_TRUE(a.ok()) << a.error();
    return a.ok() ? *a : mls::Bytes();
  }
  bool active(Party& p) {
    auto a = read<bool>(p, [](mls::Group& g) -> mls::Result<bool> { return g.is_active(); });
    return a.ok() && *a;
  }
  std::size_t members(Party& p) {
    auto m = read<std::size_t>(p, [](mls::Group& g) -> mls::Result<std::size_t> {
      MLS_TRY_ASSIGN(auto list, g.members());
      return list.size();
    });
    return m.ok() ? *m : 0;
  }
  // The queue's references in their TLS encoding, in queue order.
  std::vector<mls::Bytes> queued_refs(Party& p) {
    auto refs = read<std::vector<mls::Bytes>>(p, [](mls::Group& g) -> mls::Result<std::vector<mls::Bytes>> {
      MLS_TRY_ASSIGN(auto pending, g.pending_proposals());
      std::vector<mls::Bytes> out;
      for (auto& q : pending) {
        mls::Writer w;
        w.opaque(q.reference);
        out.push_back(w.take());
      }
      return out;
    });
    EXPECT_TRUE(refs.ok()) << refs.error();
    return refs.ok() ? *refs : std::vector<mls::Bytes>{};
  }
  // An application message signed with `signer`, made in the member's engine.
  mls::Bytes message(Party& p, const mls::SecureBytes& signer, const std::string& text) {
    auto parsed = signer_from_json(signer);
    EXPECT_TRUE(parsed.ok());
    auto m = p.engine->run_persisted<mls::Bytes>(
        Load::for_group(gid_), [&](EngineProvider& provider) -> mls::Result<Persist<mls::Bytes>> {
          MLS_TRY_ASSIGN(mls::Group group, MlsEngine::load_group(gid_, provider));
          MLS_TRY_ASSIGN(auto key, parsed->key());
          MLS_TRY_ASSIGN(auto msg, group.create_message(key, B(text), {}, provider.rng()));
          MLS_TRY_ASSIGN(mls::Bytes bytes, msg.to_bytes());
          return Persist<mls::Bytes>{std::move(bytes), gid_};
        });
    EXPECT_TRUE(m.ok()) << m.error();
    return m.ok() ? *m : mls::Bytes();
  }

  // A with B as a second member (B has joined).
  std::pair<Party*, Party*> pair_group() {
    Party& a = party("alice");
    Party& b = party("bob");
    create_group(a);
    auto added = a.engine->add_members(gid_, a.device.signer(), {key_package(b)});
    EXPECT_TRUE(added.ok()) << added.error();
    if (added.ok()) join(b, added->welcome);
    return {&a, &b};
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<Party>> parties_;
  mls::Bytes gid_ = B("conversation-1");
};

TEST_F(CommitsTest, AddedMemberJoinsFromTheWelcomeAndBothAgree) {
  Party& a = party("alice");
  Party& b = party("bob");
  create_group(a);
  const mls::Bytes kp = key_package(b);
  a.reopen();

  auto added = a.engine->add_members(gid_, a.device.signer(), {kp});
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(form_of<mls::Welcome>(added->welcome), Form::message);
  ASSERT_TRUE(added->group_info);
  EXPECT_EQ(form_of<mls::GroupInfo>(*added->group_info), Form::bare);
  auto commit = mls::MLSMessage::from_bytes(added->commit);
  ASSERT_TRUE(commit.ok());
  EXPECT_EQ(commit->wire_format(), mls::WireFormat::private_message);
  a.reopen();
  EXPECT_EQ(epoch(a), 1u);
  EXPECT_EQ(members(a), 2u);

  // The app merges after its processing: nothing pending, nothing written.
  const std::string before = a.file();
  ASSERT_TRUE(a.engine->merge_pending_commit(gid_).ok());
  EXPECT_EQ(a.file(), before);
  EXPECT_EQ(epoch(a), 1u);

  join(b, added->welcome);
  EXPECT_EQ(epoch(b), 1u);
  EXPECT_EQ(authenticator(a), authenticator(b));
  EXPECT_EQ(members(b), 2u);
}

TEST_F(CommitsTest, ThreeEnginesThroughProposalsRemovalNewSignerAndExtensions) {
  Party& a = party("alice");
  Party& b = party("bob");
  Party& c = party("carol");
  create_group(a);
  auto added = a.engine->add_members(gid_, a.device.signer(), {key_package(b), key_package(c)});
  ASSERT_TRUE(added.ok()) << added.error();
  a.reopen();
  join(b, added->welcome);
  join(c, added->welcome);

  // B proposes an update, C a custom proposal; A commits both.
  auto update = b.engine->propose_self_update(gid_, b.device.signer(), std::nullopt, std::nullopt);
  ASSERT_TRUE(update.ok()) << update.error();
  b.reopen();
  auto custom = c.engine->propose_custom_proposal(gid_, c.device.signer(), kCustomType, B("payload"));
  ASSERT_TRUE(custom.ok()) << custom.error();
  c.reopen();
  for (Party* p : {&a, &c}) ASSERT_TRUE(process(*p, update->message).ok()) << p->name;
  for (Party* p : {&a, &b}) ASSERT_TRUE(process(*p, custom->message).ok()) << p->name;
  auto listed = a.engine->group_pending_proposals(gid_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<MlsPendingProposalInfo>{{MlsProposalType::update, 1u},
                                                          {MlsProposalType::custom, 2u}}));

  auto committed = a.engine->commit_to_pending_proposals(gid_, a.device.signer());
  ASSERT_TRUE(committed.ok()) << committed.error();
  EXPECT_FALSE(committed->welcome);
  ASSERT_TRUE(committed->group_info);
  EXPECT_EQ(form_of<mls::GroupInfo>(*committed->group_info), Form::bare);
  a.reopen();
  for (Party* p : {&b, &c}) {
    auto kind = process(*p, committed->commit);
    ASSERT_TRUE(kind.ok()) << p->name << ": " << kind.error();
    EXPECT_EQ(*kind, mls::ProcessedMessage::Kind::Commit);
  }
  EXPECT_EQ(epoch(a), 2u);
  for (Party* p : {&b, &c}) {
    EXPECT_EQ(epoch(*p), 2u);
    EXPECT_EQ(authenticator(*p), authenticator(a));
  }
  auto empty = a.engine->group_has_pending_proposals(gid_);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(*empty);

  // A removes C: C's group becomes inactive, and merging there fails.
  auto removed = a.engine->remove_members(gid_, a.device.signer(), {2});
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_FALSE(removed->welcome);
  a.reopen();
  ASSERT_TRUE(process(b, removed->commit).ok());
  ASSERT_TRUE(process(c, removed->commit).ok());
  EXPECT_FALSE(active(c));
  const std::string c_before = c.file();
  auto merge = c.engine->merge_pending_commit(gid_);
  ASSERT_FALSE(merge.ok());
  EXPECT_THAT(merge.error(), StartsWith("Failed to merge pending commit: "));
  EXPECT_EQ(c.file(), c_before);
  ASSERT_TRUE(c.engine->clear_pending_commit(gid_).ok());
  EXPECT_EQ(c.file(), c_before);

  // B moves to a new signer; a message signed with the new key is accepted.
  const Device fresh = make_device();
  auto renewed = b.engine->self_update_with_new_signer(gid_, b.device.signer(), fresh.signer(), B("bob-2"),
                                                       fresh.public_key(), std::nullopt);
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  b.reopen();
  ASSERT_TRUE(process(a, renewed->commit).ok());
  EXPECT_EQ(authenticator(a), authenticator(b));
  auto text = process(a, message(b, fresh.signer(), "bonjour"));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, mls::ProcessedMessage::Kind::Application);

  // A group context extension update is seen by both remaining members.
  const mls::Bytes data = {1, 2, 3};
  auto ext = a.engine->update_group_context_extensions(gid_, a.device.signer(), {MlsExtension{0xFF00, data}});
  ASSERT_TRUE(ext.ok()) << ext.error();
  a.reopen();
  ASSERT_TRUE(process(b, ext->commit).ok());
  for (Party* p : {&a, &b}) {
    auto list = read<mls::ExtensionList>(
        *p, [](mls::Group& g) -> mls::Result<mls::ExtensionList> { return g.extensions(); });
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(*list, (mls::ExtensionList{mls::Extension{0xFF00, data}})) << p->name;
  }
  EXPECT_EQ(authenticator(a), authenticator(b));
}

}  // namespace
}  // namespace kestrel::engine
