// The engine binding over the testing variant of the engine library (the real
// library plus test-only entry points): reply actions, decoders, argument
// encodings, handle references, synchronous replies and the content hash.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <limits>
#include <thread>

#include "await_task.h"
#include "bridge_runtime/host_tree.h"
#include "engine_binding/binding_handler.h"
#include "engine_binding/decoders.h"
#include "engine_binding/kestrel.h"
#include "temporary_folder.h"

namespace {

using namespace engine_binding;
namespace entry = ::kestrel_wire::entry;
using ::testing::HasSubstr;

// Two tests rest on this choice: the argument echo expects the suite to travel as index 0, and the
// key pair test expects the 32-byte public key of Ed25519.
constexpr MlsCiphersuite kSuite = MlsCiphersuite::mls128DhkemX25519Aes128GcmSha256Ed25519;

// Resolves a test-only entry point by name in the library the global binding holds. The cast is
// unchecked, so F must match the entry point's C signature exactly; a name the library lacks ends
// in the ArgumentError of `lookUp`.
template <typename F>
F testing(const char* name) {
  return reinterpret_cast<F>(lookUp(api().runtime().library(), name));
}

// Compared against a count taken at the start of a test, not against zero, so engines held
// elsewhere do not disturb the result.
int64_t enginesAlive() { return testing<int64_t (*)()>("kestrel_testing_engines_alive")(); }

// Strong count of a handle: 16 bytes before the object, in the library.
int64_t strongCount(uintptr_t h) {
  // The subtraction is done on an integer, so 16 means bytes, not elements. The caller must still
  // own a reference: once the last one is gone this would read freed memory.
  return __atomic_load_n(reinterpret_cast<const int64_t*>(h - 16), __ATOMIC_ACQUIRE);
}

// The worker drops a call's reference right after posting its reply: waits
// (a bounded time) for the count to settle.
bool settlesAt(uintptr_t h, int64_t count) {
  // The steady clock keeps the five-second limit unaffected by changes of the system time.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (strongCount(h) != count && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  // Reads the count once more, so a timeout gives false instead of an exception. Ask only for
  // counts of at least 1, since the object must outlive the loop.
  return strongCount(h) == count;
}

// A handle object around a new engine of the testing library.
std::shared_ptr<MlsEngineImpl> testingEngine() {
  const uintptr_t h = testing<uintptr_t (*)()>("kestrel_testing_new_engine")();
  // EXPECT and not ASSERT: the fatal macros return without a value, which does not compile in a
  // function that returns one.
  EXPECT_NE(h, 0u);
  // The handle object takes over the one reference the entry point gave out, which is why the
  // tests expect a count of 1 between calls. The 128 is the external size that real engines report
  // too.
  return std::make_shared<MlsEngineImpl>(h, 128);
}

// A tree [action, payload] as the library builds it.
HostValue reply(int32_t action, HostObject* payload) {
  // The payload is linked in by pointer and belongs to the tree from then on; the caller must not
  // free it. The value is adopted before the tree is freed, and that order matters because
  // adoption reads the nodes.
  HostObject* m = bridge::new_array(2);
  m->value.as_array.values[0] = bridge::new_int32(action);
  m->value.as_array.values[1] = payload;
  HostValue v = HostValue::adopt(m);
  bridge::free_tree(m, false);
  return v;
}

// Builds an array value from loose nodes and takes ownership of them, as `reply` does with its
// payload. With no items it gives an array of length 0, which the decoder tests use as a record
// that is too short.
HostValue list(std::initializer_list<HostObject*> items) {
  HostObject* a = bridge::new_array(items.size());
  std::size_t i = 0;
  for (HostObject* item : items) a->value.as_array.values[i++] = item;
  HostValue v = HostValue::adopt(a);
  bridge::free_tree(a, false);
  return v;
}

// The length comes from the view, so bytes after an embedded zero are kept.
HostObject* bytes(std::string_view s) {
  return bridge::new_typed_data(HOST_TYPED_UINT8, s.data(), s.size(), 1);
}

// ---- Reply actions ---------------------------------------------------------

TEST(EngineBindingReplyActions, EachActionBecomesItsOutcome) {
  // The flag tells whether the operation has an error decoder. It changes only what action 1 means
  // here: EngineError with it, EngineReplyException without it.
  const ReplyCodec<dco_decode_String> withError{{}, true};
  const ReplyCodec<dco_decode_String> withoutError{{}, false};

  EXPECT_EQ(decodeReply(withError, reply(0, bridge::new_string("ok"))), "ok");
  try {
    decodeReply(withError, reply(1, bridge::new_string("MlsEngine is closed")));
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_EQ(e.text(), "MlsEngine is closed");
  }
  try {
    decodeReply(withoutError, reply(1, bridge::new_string("boom")));
    ADD_FAILURE();
  } catch (const EngineReplyException& e) {
    EXPECT_THAT(e.message().toStdString(),
                HasSubstr("An error reply arrived for an operation without error decoder: "));
    EXPECT_THAT(e.message().toStdString(), HasSubstr("boom"));
  }
  EXPECT_THROW(decodeReply(withError, reply(2, bridge::new_null())), CloseStreamException);
  try {
    decodeReply(withError, reply(3, bridge::new_string("index out of bounds")));
    ADD_FAILURE();
  } catch (const EnginePanicException& e) {
    // `message()` is the bare text from the library, while `text()` wraps it in the exception's
    // name.
    EXPECT_EQ(e.message(), "index out of bounds");
    EXPECT_EQ(e.text(), "EnginePanicException(index out of bounds)");
  }
  // Known actions run from 0 to 3, so 4 is the first value past them and -1 lies just below.
  for (int32_t action : {4, -1, 7}) {
    try {
      decodeReply(withError, reply(action, bridge::new_null()));
      ADD_FAILURE();
    } catch (const EngineReplyException& e) {
      EXPECT_EQ(e.message(), QStringLiteral("Unsupported message (action=%1)").arg(action));
      EXPECT_EQ(e.text(), QStringLiteral("Exception: Unsupported message (action=%1)").arg(action));
    }
  }
}

// ---- Decoders ----------------------------------------------------------------

HostValue processed(std::size_t length, int64_t epoch) {
  // Seven fields of a valid record plus a spare eighth, so that one helper can build records that
  // are too short, exact or too long. The enumerations travel as indexes: 1 is `proposal` and 7 is
  // `custom`.
  std::vector<HostObject*> f = {bridge::new_int32(1), bridge::new_int64(3),    bridge::new_int64(epoch),
                                bridge::new_null(),   bridge::new_bool(false), bridge::new_bool(true),
                                bridge::new_int32(7), bridge::new_null()};
  HostObject* a = bridge::new_array(length);
  for (std::size_t i = 0; i < f.size(); ++i) {
    // A field that does not fit has no owner and must be freed here, with `true` because no value
    // adopted it. For length 6 these are f[6] and f[7]; for length 7 only f[7]. A length above 8
    // would leave slots this loop never fills.
    if (i < length)
      a->value.as_array.values[i] = f[i];
    else
      bridge::free_tree(f[i], true);
  }
  HostValue v = HostValue::adopt(a);
  bridge::free_tree(a, false);
  return v;
}

TEST(EngineBindingDecoders, RecordsOfTheWrongLengthNameBothLengths) {
  // One field too few and one too many around the expected 7: a check for a minimum length alone
  // would let 8 through.
  for (std::size_t length : {6u, 8u}) {
    try {
      dco_decode_processed_message_result{}(processed(length, 1));
      ADD_FAILURE();
    } catch (const EngineReplyException& e) {
      EXPECT_EQ(e.message(), QStringLiteral("unexpected arr length: expect 7 but see %1").arg(length));
    }
  }
  const ProcessedMessageResult r = dco_decode_processed_message_result{}(processed(7, -1));
  // The epoch crosses as a signed 64-bit integer with the same bits, so -1 reads back as 2^64 - 1
  // and not as an error.
  EXPECT_EQ(r.epoch(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.message_type(), ProcessedMessageType::proposal);
  EXPECT_EQ(r.sender_leaf_index(), 3u);
  EXPECT_FALSE(r.application_data().has_value());
  EXPECT_TRUE(r.is_proposal());
  EXPECT_EQ(r.proposal_type(), MlsProposalType::custom);

  struct Case {
    const char* name;
    std::function<void()> decode;
    std::size_t expect;
  };
  // Each list has a length other than the record's own. Records with a single field get either no
  // item or two, because one item would pass the length check. The field types do not matter as
  // long as the length is checked first.
  const Case cases[] = {
      {"config", [] { dco_decode_mls_group_config{}(list({bridge::new_int32(0)})); }, 8},
      {"add",
       [] {
         dco_decode_add_members_result{}(list({bytes("c"), bytes("w")}));
       },
       3},
      {"commit", [] { dco_decode_commit_result{}(list({})); }, 3},
      {"member", [] { dco_decode_mls_member_info{}(list({bridge::new_int64(1)})); }, 3},
      {"group",
       [] {
         dco_decode_create_group_result{}(list({bytes("a"), bytes("b")}));
       },
       1},
      {"join", [] { dco_decode_join_group_result{}(list({})); }, 1},
      {"message",
       [] {
         dco_decode_create_message_result{}(list({bytes("a"), bytes("b")}));
       },
       1},
      {"key package", [] { dco_decode_key_package_result{}(list({})); }, 1},
      {"welcome", [] { dco_decode_mls_welcome_info{}(list({bytes("g")})); }, 4},
      {"lifetime", [] { dco_decode_key_package_lifetime{}(list({bridge::new_int64(1)})); }, 2},
      {"group info",
       [] {
         dco_decode_group_info_summary{}(list({bytes("g"), bridge::new_int64(1)}));
       },
       4},
  };
  for (const auto& c : cases) {
    try {
      c.decode();
      ADD_FAILURE() << c.name;
    } catch (const EngineReplyException& e) {
      // The text is matched up to "but see", so the table need not repeat how many items each case
      // passes in.
      EXPECT_THAT(e.message().toStdString(),
                  HasSubstr("unexpected arr length: expect " + std::to_string(c.expect) + " but see "))
          << c.name;
    }
  }
}

TEST(EngineBindingDecoders, WrongTypesAndIndexesAreRefused) {
  // The element itself is decoded here, a string where the record's array is expected; the next
  // check has the right length but a string in its first field.
  EXPECT_THROW(dco_decode_create_group_result{}(list({bridge::new_string("x")})[0]), TypeFailure);
  EXPECT_THROW(dco_decode_mls_member_info{}(list({bridge::new_string("1"), bytes("c"), bytes("k")})),
               TypeFailure);
  // An array, even an empty one, is not accepted in place of a number, a boolean or the unit
  // value.
  EXPECT_THROW(dco_decode_u_32{}(list({})), TypeFailure);
  EXPECT_THROW(dco_decode_bool{}(list({})), TypeFailure);
  EXPECT_THROW(dco_decode_unit{}(list({})), TypeFailure);
  // Out of range of the enumerations.
  EXPECT_THROW(dco_decode_mls_ciphersuite(list({bridge::new_int32(13)})[0]), ArgumentError);
  // 3 lies past the last message type. The -1 below it shows that the optional decoder reports a
  // negative index as an error and does not take it for an absent value.
  EXPECT_THROW(dco_decode_processed_message_type(list({bridge::new_int32(3)})[0]), ArgumentError);
  EXPECT_THROW(dco_decode_opt_box_autoadd_mls_proposal_type(list({bridge::new_int32(-1)})[0]), ArgumentError);
  // A u32 outside its range.
  EXPECT_THROW(dco_decode_u_32{}(list({bridge::new_int64(int64_t{1} << 32)})[0]), TypeFailure);
  EXPECT_THROW(dco_decode_handle_payload(list({bridge::new_int64(1)})), TypeFailure);
}

// A list of two records, [0, "alice", empty] and [2, "bob", empty]. The inner arrays hang from the
// outer one, so adopting and freeing the outer tree covers them as well.
HostValue twoMembers() {
  HostObject* outer = bridge::new_array(2);
  for (int i = 0; i < 2; ++i) {
    HostObject* m = bridge::new_array(3);
    m->value.as_array.values[0] = bridge::new_int64(i * 2);
    m->value.as_array.values[1] = bytes(i == 0 ? "alice" : "bob");
    m->value.as_array.values[2] = bridge::new_empty_typed_data(HOST_TYPED_UINT8);
    outer->value.as_array.values[i] = m;
  }
  HostValue v = HostValue::adopt(outer);
  bridge::free_tree(outer, false);
  return v;
}

TEST(EngineBindingDecoders, MembersInOrderAndTextForms) {
  const QList<MlsMemberInfo> members = dco_decode_list_mls_member_info{}(twoMembers());
  ASSERT_EQ(members.size(), 2);
  EXPECT_EQ(members[0], MlsMemberInfo(0, "alice", QByteArray()));
  // The leaf index is 2 at list position 1: it must come from the record, not from the position.
  EXPECT_EQ(members[1], MlsMemberInfo(2, "bob", QByteArray()));

  EXPECT_EQ(toString(kSuite), "MlsCiphersuite.mls128DhkemX25519Aes128GcmSha256Ed25519");
  EXPECT_EQ(toString(MlsCiphersuite::mls128Mlkem768Aes256GcmSha384Ed25519),
            "MlsCiphersuite.mls128Mlkem768Aes256GcmSha384Ed25519");
  EXPECT_EQ(toString(MlsWireFormatPolicy::ciphertext), "MlsWireFormatPolicy.ciphertext");
  EXPECT_EQ(toString(ProcessedMessageType::stagedCommit), "ProcessedMessageType.stagedCommit");
  EXPECT_EQ(toString(MlsProposalType::groupContextExtensions), "MlsProposalType.groupContextExtensions");
}

// ---- Through the testing library ------------------------------------------

class EngineBinding : public ::testing::Test {
 protected:
  // Read when the fixture is constructed, so `main` has to initialise the global binding before it
  // runs the tests.
  EngineLibApiImpl& impl = api();
};

TEST_F(EngineBinding, FaultsAndErrorsOfAnOperationBecomeExceptions) {
  auto engine = testingEngine();
  const uintptr_t h = engine->address();
  using Op = void (*)(int64_t, uintptr_t, wire_cst_list_prim_u_8_strict*);
  // `panic` says which of the two exceptions is due; each handler checks it, so a fault reported
  // as an ordinary error fails the test, and the reverse too.
  struct Case {
    const char* entry;
    const char* text;
    bool panic;
  };
  for (const Case& c : {Case{"kestrel_testing_fault", "index out of bounds", true},
                        Case{"kestrel_testing_fail", "MlsEngine is closed", false}}) {
    const Op op = testing<Op>(c.entry);
    std::function<void(HostPort)> call = [&](HostPort port) {
      // The library drops one reference per call. Without this retain it would drop the one
      // `engine` owns, and the later release by the handle object would be one too many.
      MlsEngineImpl::kStaticData().retain(h);
      op(port, h, Encoder<kind::text>::encode(impl.wire(), QString::fromUtf8(c.text)));
    };
    QCoro::Task<void> task = impl.executeAsync(ReplyCodec<dco_decode_unit>{{}, true}, call);
    try {
      // Awaited inside the loop body, so `c`, `h` and `port`'s closure are still alive when the
      // reply arrives.
      awaitTask(std::move(task));
      ADD_FAILURE() << c.entry;
    } catch (const EnginePanicException& e) {
      EXPECT_TRUE(c.panic);
      EXPECT_EQ(e.message(), c.text);
    } catch (const EngineError& e) {
      EXPECT_FALSE(c.panic);
      EXPECT_EQ(e.text(), c.text);
    }
  }
  // Every call's reference is gone once its task ended.
  EXPECT_TRUE(settlesAt(h, 1));
}

TEST_F(EngineBinding, ADecodeFaultPostedDuringTheCallStillResumesFromTheEventLoop) {
  // A path that is not UTF-8: the entry point answers a fault before it
  // returns, on this thread.
  auto create = impl.wire().entry<entry::MlsEngine_create>();
  const mls::SecureBytes key(std::string_view("0123456789abcdef0123456789abcdef"));
  // The byte 0xff occurs in no valid UTF-8 text. The path goes through the bytes encoder because a
  // QString could not carry that byte to the library.
  std::function<void(HostPort)> call = [&](HostPort port) {
    create(port, Encoder<kind::bytes>::encode(impl.wire(), QByteArray("ab\xff")),
           Encoder<kind::secret>::encode(impl.wire(), key));
  };
  QCoro::Task<std::shared_ptr<MlsEngine>> task =
      impl.executeAsync(ReplyCodec<dco_decode_handle_MlsEngine>{{}, true}, call);
  // The reply has already been posted at this point, but no event loop has run since. A task that
  // is ready here would mean that posting resumed the coroutine from inside the library call.
  EXPECT_FALSE(task.isReady()) << "resumed inline";
  try {
    awaitTask(std::move(task));
    ADD_FAILURE();
  } catch (const EnginePanicException& e) {
    EXPECT_THAT(e.message().toStdString(), HasSubstr("not valid UTF-8"));
  }
}

TEST_F(EngineBinding, SampleRecordsDecode) {
  using Sample = HostObject* (*)(int32_t, uint64_t);
  const Sample sample = testing<Sample>("kestrel_testing_sample");
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  // The first argument of `sample` picks the record: 0 a processed message, 1 the result of adding
  // members. The second is the epoch, here the largest one, to show that it survives the signed
  // crossing.
  const ProcessedMessageResult p = impl.executeSync(ReplyCodec<dco_decode_processed_message_result>{{}, true},
                                                    [&] { return sample(0, top); });
  EXPECT_EQ(p.message_type(), ProcessedMessageType::proposal);
  EXPECT_EQ(p.sender_leaf_index(), 3u);
  EXPECT_EQ(p.epoch(), top);
  EXPECT_FALSE(p.application_data().has_value());
  EXPECT_FALSE(p.staged_commit_merged());
  EXPECT_TRUE(p.is_proposal());
  EXPECT_EQ(p.proposal_type(), MlsProposalType::custom);
  const AddMembersResult a =
      impl.executeSync(ReplyCodec<dco_decode_add_members_result>{{}, true}, [&] { return sample(1, 0); });
  EXPECT_EQ(a.commit(), QByteArray("\x01\x02\x03", 3));
  EXPECT_EQ(a.welcome(), QByteArray());
  EXPECT_FALSE(a.group_info().has_value());
  // A record of another type read as this one: the exact length message.
  try {
    // Record 1 has three fields, hence the "see 3" in the expected message.
    impl.executeSync(ReplyCodec<dco_decode_processed_message_result>{{}, true}, [&] { return sample(1, 0); });
    ADD_FAILURE();
  } catch (const EngineReplyException& e) {
    EXPECT_EQ(e.message(), "unexpected arr length: expect 7 but see 3");
  }
}

// A release function that counts its calls.
int g_released = 0;
// `peer` is the array pointer given when the typed data was made, so `delete[]` matches its
// `new[]`. The count shows both a missed release and a double one.
void countRelease(void*, void* peer) {
  ++g_released;
  delete[] static_cast<uint8_t*>(peer);
}

TEST_F(EngineBinding, SynchronousRepliesAreCopiedReleasedAndFreed) {
  g_released = 0;
  // A reply the app cannot read: its buffer is released all the same.
  auto* data = new uint8_t[3]{1, 2, 3};
  HostObject* bad = bridge::new_array(2);
  // A readable external buffer next to a double, which the reader refuses, so the failure concerns
  // a tree that still has a buffer to release.
  bad->value.as_array.values[0] =
      bridge::new_external_typed_data(HOST_TYPED_UINT8, data, 3, data, &countRelease);
  bad->value.as_array.values[1] = bridge::new_double(1.5);
  try {
    // Takes over the tree even when it throws: the test frees neither the nodes nor the buffer
    // afterwards.
    takeSyncReply(impl.runtime(), bad);
    ADD_FAILURE();
  } catch (const EngineReplyException& e) {
    EXPECT_EQ(e.message(), "Can't read invalid data type 4");
  }
  EXPECT_EQ(g_released, 1);

  // A readable one: copied, and its buffer released by the time the call
  // returned.
  auto* data2 = new uint8_t[2]{7, 8};
  HostObject* good = bridge::new_array(2);
  good->value.as_array.values[0] = bridge::new_int32(0);
  good->value.as_array.values[1] =
      bridge::new_external_typed_data(HOST_TYPED_UINT8, data2, 2, data2, &countRelease);
  // Action 0 in the first slot marks success, so the second slot is decoded. The buffer is gone
  // before `b` is compared, which holds only if the bytes were copied.
  const QByteArray b =
      impl.executeSync(ReplyCodec<dco_decode_list_prim_u_8_strict>{{}, true}, [&] { return good; });
  EXPECT_EQ(b, QByteArray("\x07\x08", 2));
  // Running total: one release from the unreadable reply and one from this one.
  EXPECT_EQ(g_released, 2);

  // A failure of the call function that is not the binding's own.
  try {
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void. The foreign exception must come out as an EnginePanicException with a fixed
    // prefix before its text.
    impl.executeSync(ReplyCodec<dco_decode_unit>{{}, true},
                     []() -> HostObject* { throw std::runtime_error("x"); });
    ADD_FAILURE();
  } catch (const EnginePanicException& e) {
    EXPECT_EQ(e.message(), "EXECUTE_SYNC_ABORT x");
  }
}

// The payload as it came.
struct Raw {
  // Stands in the decoder's place and hands the value tree on undecoded, so the tests can look at
  // kinds, lengths and nulls themselves.
  HostValue operator()(const HostValue& v) const { return v; }
};

// The testing library's echo of a row answers its decoded arguments.
template <typename Entry, typename... A>
HostValue echo(EngineLibApiImpl& impl, uintptr_t handle, const A&... args) {
  // The symbol is the row's `debug_name` behind a fixed prefix, and the row's own function type is
  // used, so the arguments are encoded just as for the real entry point.
  auto fn = testing<typename Entry::type>(("kestrel_testing_echo_" + std::string(Entry::debug_name)).c_str());
  std::function<void(HostPort)> call = [&](HostPort port) {
    impl.invokeWith<Entry>(fn, port, handle, args...);
  };
  // Waits before returning, because the closure holds `args` by reference and they must outlive
  // the call.
  return awaitTask(impl.executeAsync(ReplyCodec<Raw>{{}, true}, call));
}

TEST_F(EngineBinding, ArgumentsAreEncodedInTheRowsOrder) {
  auto engine = testingEngine();
  const uintptr_t h = engine->address();
  const mls::SecureBytes signer(std::string_view("signer"));

  // Empty bytes are a list of length 0; only an absent optional is null.
  HostValue v = echo<entry::MlsEngine_create_key_package>(impl, h, kSuite, signer, QByteArray(),
                                                          QByteArray("pk"), std::optional<QByteArray>());
  // Five values for the five arguments after the port and the handle; neither of those two is
  // echoed.
  ASSERT_EQ(v.size(), 5u) << v.describe();
  EXPECT_EQ(v[0].as_int32(), 0);
  EXPECT_EQ(dco_decode_bytes_value(v[1]), "signer");
  EXPECT_TRUE(v[2].is_typed());
  EXPECT_EQ(v[2].typed_length(), 0u);
  EXPECT_EQ(dco_decode_bytes_value(v[3]), "pk");
  EXPECT_TRUE(v[4].is_null());

  // The five numbers are all different and most fields differ from the default configuration, so a
  // swapped or dropped field shows when the decoded copy is compared.
  const MlsGroupConfig config(MlsCiphersuite::mls128DhkemP256Aes128GcmSha256P256,
                              MlsWireFormatPolicy::plaintext, false, 2, 16, 5, 1000, 1);
  v = echo<entry::MlsEngine_create_group>(impl, h, config, signer, QByteArray("id"), QByteArray("pk"),
                                          std::optional<QByteArray>("group"), std::optional<QByteArray>());
  ASSERT_EQ(v.size(), 6u) << v.describe();
  EXPECT_EQ(dco_decode_mls_group_config{}(v[0]), config);
  EXPECT_EQ(dco_decode_bytes_value(v[4]), "group");
  EXPECT_TRUE(v[5].is_null());

  // No key packages: an outer list of length 0.
  v = echo<entry::MlsEngine_add_members>(impl, h, QByteArray("g"), signer, QList<QByteArray>());
  ASSERT_EQ(v.size(), 3u) << v.describe();
  EXPECT_EQ(v[2].size(), 0u);
  v = echo<entry::MlsEngine_add_members>(impl, h, QByteArray("g"), signer, QList<QByteArray>{"a", "", "c"});
  ASSERT_EQ(v[2].size(), 3u);
  // The empty package in the middle keeps its place; dropping it would shift "c" to index 1.
  EXPECT_EQ(dco_decode_bytes_value(v[2][1]), "");
  EXPECT_EQ(dco_decode_bytes_value(v[2][2]), "c");

  // 0xFFFFFFFF is the largest 32-bit index and would come back changed if it were handled as a
  // signed number on the way.
  v = echo<entry::MlsEngine_remove_members>(impl, h, QByteArray("g"), signer, QList<uint32_t>{3, 0xFFFFFFFF});
  ASSERT_EQ(v.size(), 3u);
  ASSERT_EQ(v[2].typed_kind(), HOST_TYPED_UINT32);
  ASSERT_EQ(v[2].typed_length(), 2u);
  uint32_t indices[2];
  // The two assertions above guard this copy: two elements of 4 bytes fill the 8 bytes of
  // `indices`. Copying also avoids assuming that the byte buffer is aligned for uint32_t.
  std::memcpy(indices, v[2].typed_bytes().data(), sizeof indices);
  EXPECT_EQ(indices[0], 3u);
  EXPECT_EQ(indices[1], 0xFFFFFFFFu);

  // Creating an engine has no receiver, so the handle is 0. The accented letter checks that the
  // path survives the trip through UTF-8.
  v = echo<entry::MlsEngine_create>(impl, 0, QStringLiteral("/tmp/é.db"), signer);
  EXPECT_EQ(QString::fromStdString(v[0].as_string()), QStringLiteral("/tmp/é.db"));

  EXPECT_TRUE(settlesAt(h, 1)) << "every call's handle reference was consumed";
}

TEST_F(EngineBinding, HandlesReleaseTheirReferenceExactlyOnce) {
  test_support::TemporaryFolder dir;
  const int64_t before = enginesAlive();
  const mls::SecureBytes key(std::string_view("0123456789abcdef0123456789abcdef"));
  {
    std::shared_ptr<MlsEngine> engine = awaitTask(MlsEngine::create(dir.filePath("a.db"), key));
    EXPECT_EQ(enginesAlive(), before + 1);
    // A plain pointer into the shared object, valid only while `engine` or `second` holds it. It
    // hides the fixture's member of the same name within this block.
    auto* impl = dynamic_cast<MlsEngineImpl*>(engine.get());
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(impl->externalSize(), 128);
    EXPECT_EQ(strongCount(impl->address()), 1);
    std::shared_ptr<MlsEngine> second = engine;  // shared, still one reference
    // Drops one C++ owner only. The library's reference goes with the last owner, so the number of
    // live engines stays the same.
    engine.reset();
    EXPECT_EQ(enginesAlive(), before + 1);
    awaitTask(second->close());
    // Closing is a call with a reference of its own, which the worker may drop slightly later.
    // Waiting here is also what lets the count after the block be checked at once: the handle's
    // reference is then the last one.
    EXPECT_TRUE(settlesAt(impl->address(), 1));
    EXPECT_EQ(enginesAlive(), before + 1) << "closing keeps the object";
  }
  EXPECT_EQ(enginesAlive(), before);
}

TEST_F(EngineBinding, AContentHashMismatchIsRefusedWithBothValues) {
  void* handle = api().runtime().library().handle;
  // A second binding over the library that is already loaded, so the check runs without touching
  // the global one.
  RuntimeBinding runtime(LoadedLibrary{handle, "by open(test)"});
  EXPECT_NO_THROW(EngineLib::checkContentHash(runtime, ::kestrel_wire::kContentHash));

  EngineLib fresh;
  // XOR with a non-zero constant changes the value whatever the real hash is, so the mismatch is
  // certain.
  const int32_t other = ::kestrel_wire::kContentHash ^ 0x5A5A;
  try {
    fresh.init(LoadedLibrary{handle, "by open(test)"}, other);
    ADD_FAILURE();
  } catch (const StateError& e) {
    EXPECT_THAT(e.message().toStdString(), HasSubstr("(" + std::to_string(other) + ")"));
    EXPECT_THAT(e.message().toStdString(),
                HasSubstr("(" + std::to_string(::kestrel_wire::kContentHash) + ")"));
    EXPECT_THAT(e.message().toStdString(), HasSubstr("out-of-sync code"));
  }
  // The refused attempt leaves nothing behind: the object still counts as uninitialised and gives
  // out no API.
  EXPECT_FALSE(fresh.isInitialized());
  EXPECT_THROW(fresh.api(), StateError);

  // The global binding is initialised once for good.
  EXPECT_THROW(EngineLib::instance().init(LoadedLibrary{handle, "by open(test)"}), StateError);
}

TEST_F(EngineBinding, MissingSymbolsNameTheLibrary) {
  try {
    lookUp(impl.runtime().library(), "kestrel_no_such_function");
    ADD_FAILURE();
  } catch (const ArgumentError& e) {
    EXPECT_THAT(e.message().toStdString(), HasSubstr("kestrel_no_such_function"));
    EXPECT_THAT(e.message().toStdString(), HasSubstr("not loaded correctly"));
    // This text is the description `main` passes along with the handle; the two must be changed
    // together.
    EXPECT_THAT(e.message().toStdString(), HasSubstr("by open(" KESTRELCORE_TESTING_PATH ")"));
  }
}

TEST_F(EngineBinding, SynchronousOperations) {
  const MlsGroupConfig config = MlsGroupConfig::defaultConfig(kSuite);
  // Compared as a whole, so a change to any default in the library shows up here.
  EXPECT_EQ(config, MlsGroupConfig(kSuite, MlsWireFormatPolicy::ciphertext, true, 0, 0, 5, 1000, 0));

  std::shared_ptr<MlsSignatureKeyPair> pair = MlsSignatureKeyPair::generate(kSuite);
  const QByteArray pub = pair->publicKey();
  const mls::SecureBytes priv = pair->privateKey();
  EXPECT_EQ(pub.size(), 32);
  EXPECT_FALSE(priv.empty());
  const mls::SecureBytes signer = serializeSigner(kSuite, priv, pub);
  // The string is built from the begin and end of the buffer, so no terminating zero is needed.
  EXPECT_THAT(std::string(signer.begin(), signer.end()), HasSubstr("\"scheme\":2055"));
  auto* impl = dynamic_cast<MlsSignatureKeyPairImpl*>(pair.get());
  ASSERT_NE(impl, nullptr);
  EXPECT_EQ(impl->externalSize(), 112);
  // No waiting here, unlike for engines: the key pair calls above are synchronous and have
  // finished.
  EXPECT_EQ(strongCount(impl->address()), 1);
}

}  // namespace

// The binding initialised once over the testing library.
int main(int argc, char** argv) {
  // Has to exist before a test waits for a task, because replies are delivered through the Qt
  // event loop.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test. RTLD_LOCAL
  // keeps the library's symbols out of the global scope, so they are looked up through this
  // handle.
  void* handle = dlopen(KESTRELCORE_TESTING_PATH, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  // Must come before the tests run: the fixture and `testing` both go through the global binding.
  // It can be done only once in a process, as a further `init` throws StateError.
  EngineLib::instance().init(LoadedLibrary{handle, QStringLiteral("by open(" KESTRELCORE_TESTING_PATH ")")});
  return RUN_ALL_TESTS();
}
