// The engine library as the app sees it: loaded with dlopen, replies through
// Qt reply ports. The real library (kestrelcore) and its testing variant
// (kestrelcore_testing, with engines over in-memory databases and an echo
// entry point per table row) are both loaded. The engine operations
// themselves are exercised in engine_test.cpp.
#include "host.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

namespace {

using bridge::HostValue;
using host::Library;
using host::Reply;
namespace entry = kestrel_wire::entry;

using host::expect_action;
using host::expect_panic;
using host::lib;
using host::real;
using host::register_host;
using host::v8;

// A post function that holds until released, for the shutdown tests.
std::mutex g_block_mutex;
// Carries both signals, "entered" from the post to the test and "release" from the test to the
// post, so both sides use notify_all and wait with a predicate on their own flag.
std::condition_variable g_block_cv;
bool g_block_entered = false;
bool g_block_release = false;
// Announces that it was entered, then parks in the wait, which gives up the mutex so that the test
// can take it and set the release flag. Returning false reports the reply as refused, which leaves
// the library to release the object. The port and the object are not looked at.
bool blocking_post(HostPort, HostObject*) {
  std::unique_lock lock(g_block_mutex);
  g_block_entered = true;
  g_block_cv.notify_all();
  g_block_cv.wait(lock, [] { return g_block_release; });
  return false;
}

// Shared fixture: registers the host with both libraries before each test and gives access to the
// testing library's engine counter. Handles made here are raw references, so each test must
// release what it creates.
class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    register_host(real());
    register_host(lib());
    // Each test starts with the blocking post closed and not yet entered.
    std::lock_guard lock(g_block_mutex);
    // The flags are process-wide and outlive a test. A release flag left true by an earlier test
    // would let the blocking post run straight through, and a shutdown test would then have
    // nothing to wait for.
    g_block_entered = false;
    g_block_release = false;
  }
  // Returns a handle that carries one reference owned by the test. Calls that take the handle
  // consume a reference of their own, so tests retain before each call and release this first one
  // at the end.
  uintptr_t new_engine() const { return lib().fn<uintptr_t (*)()>("kestrel_testing_new_engine")(); }
  int64_t engines_alive() const { return lib().fn<int64_t (*)()>("kestrel_testing_engines_alive")(); }
  // Waits until the testing library's engines number `n`.
  bool engines_become(int64_t n) const {
    // Polls instead of checking once, because a task drops its engine reference after its reply
    // has left. An immediate count could still include an engine that is about to go.
    return host::run_until([&] { return engines_alive() == n; });
  }
};

// ---- Exports and consistency -------------------------------------------

TEST_F(Host, RealLibraryExportsEveryOperationOfTheTable) {
  // Names are collected instead of asserted one by one, so that a failure prints the whole list of
  // absent exports at once.
  std::vector<std::string> missing;
  std::size_t rows = 0;
// Expanded once per table row. Only the row's fn is used, to reach the exported name in
// kestrel_wire::entry; the mode and module columns are ignored. The row counter guards against a
// table that shrinks unnoticed, which would make the check pass with fewer exports.
#define KB_CHECK_EXPORT(mode, module, fn, ...) \
  ++rows;                                      \
  if (real().find(std::string(entry::fn::name)) == nullptr) missing.push_back(std::string(entry::fn::name));
  KESTREL_OPERATIONS(KB_CHECK_EXPORT)
#undef KB_CHECK_EXPORT
  EXPECT_EQ(rows, 100u);
  EXPECT_EQ(missing, std::vector<std::string>{});
  // The testing hooks must stay out of the library that ships with the app. The same lookup on the
  // testing library, for the clock, shows that the name itself is right.
  EXPECT_EQ(real().find("kestrel_testing_new_engine"), nullptr);
  EXPECT_EQ(real().find("kestrel_testing_echo_MlsEngine_create"), nullptr);
  // The engines' clock moves only in the testing variant.
  EXPECT_EQ(real().find("kestrel_testing_advance_clock"), nullptr);
  EXPECT_NE(lib().find("kestrel_testing_advance_clock"), nullptr);
  EXPECT_NE(real().find("kestrel_free_sync_reply_object"), nullptr);
}

TEST_F(Host, ContentHashIsTheOneCompiledIntoTheApp) {
  // One side of the comparison comes from the loaded library, the other from the header this test
  // was built with. They differ when the two were built from different wire tables.
  EXPECT_EQ(real().fn<decltype(&kestrel_content_hash)>("kestrel_content_hash")(), kestrel_wire::kContentHash);
  EXPECT_EQ(lib().fn<decltype(&kestrel_content_hash)>("kestrel_content_hash")(), kestrel_wire::kContentHash);
}

TEST_F(Host, SharedFunctionsAreOneFunction) {
  // Exports with the same behaviour resolve to one address. Buffer release goes by element width:
  // u32 and f32 (4 bytes) share a function, i64 and f64 (8 bytes) share another, and the last
  // check keeps the two widths apart.
  EXPECT_EQ(real().find("kestrel_handle_retain_MlsEngine"),
            real().find("kestrel_handle_retain_MlsCredential"));
  EXPECT_EQ(real().find("kestrel_handle_retain_MlsEngine"),
            real().find("kestrel_handle_retain_MlsSignatureKeyPair"));
  EXPECT_EQ(real().find("kestrel_cst_new_box_autoadd_u_32"),
            real().find("kestrel_cst_new_box_autoadd_mls_proposal_type"));
  EXPECT_EQ(real().find("kestrel_cst_new_list_prim_u_8_strict"),
            real().find("kestrel_cst_new_list_prim_u_8_loose"));
  EXPECT_EQ(real().find("kestrel_free_zero_copy_buffer_u32"),
            real().find("kestrel_free_zero_copy_buffer_f32"));
  EXPECT_EQ(real().find("kestrel_free_zero_copy_buffer_i64"),
            real().find("kestrel_free_zero_copy_buffer_f64"));
  EXPECT_NE(real().find("kestrel_free_zero_copy_buffer_u32"),
            real().find("kestrel_free_zero_copy_buffer_u64"));
}

TEST_F(Host, HostApiTableOfAnotherMajorVersionIsRefused) {
  auto init = real().fn<decltype(&kestrel_init_host_api)>("kestrel_init_host_api");
  // A copy of the valid table in which only the major version changes, so that the refusal can
  // have no other cause.
  HostApiTable other = *bridge::host_api_table();
  other.major = 3;
  EXPECT_EQ(init(&other), -1);
  EXPECT_EQ(init(nullptr), -1);
  // The genuine table is still accepted after two refusals, so a refused call leaves the library
  // able to initialise.
  EXPECT_EQ(init(const_cast<HostApiTable*>(bridge::host_api_table())), 0);
}

TEST_F(Host, AllocatorsGiveZeroedStructuresAndPlaceholders) {
  // Lists of every element kind: count elements of zero, or, for count 0, a
  // non-null pointer that owns nothing (freed by a decoder, never by us).
  auto* cs =
      real().fn<decltype(&kestrel_cst_new_list_mls_ciphersuite)>("kestrel_cst_new_list_mls_ciphersuite")(3);
  auto* members =
      real().fn<decltype(&kestrel_cst_new_list_mls_member_info)>("kestrel_cst_new_list_mls_member_info")(2);
  auto* pending = real().fn<decltype(&kestrel_cst_new_list_mls_pending_proposal_info)>(
      "kestrel_cst_new_list_mls_pending_proposal_info")(2);
  // Allocated from the testing library, unlike the lists above, because it is later passed to that
  // library's echo entry point, which takes it over.
  auto* certs = lib().byte_strings({"", "", ""});
  ASSERT_EQ(cs->len, 3);
  // The last of the three elements is checked, since an allocator that cleared only the first
  // would pass a check of index 0.
  EXPECT_EQ(cs->ptr[2], 0);
  EXPECT_EQ(members->ptr[1].leaf_index, 0u);
  EXPECT_EQ(members->ptr[1].credential, nullptr);
  EXPECT_EQ(pending->ptr[1].sender_leaf_index, nullptr);
  // Each list is two allocations, the element array and the header that points to it. The arrays
  // go first, while the headers can still be read. The casts only give the three pointers one type
  // for the loop; std::free needs no element type.
  for (auto* list :
       {cs->ptr, reinterpret_cast<int32_t*>(members->ptr), reinterpret_cast<int32_t*>(pending->ptr)})
    std::free(list);
  std::free(cs);
  std::free(members);
  std::free(pending);
  for (int i = 0; i < 3; ++i) EXPECT_NE(certs->ptr[i]->ptr, nullptr) << "an empty list still has a pointer";
  // Decoding (through an echo) frees them all.
  auto v = lib().take_sync(lib().echo<entry::MlsCredential_x509>()(certs));
  // v[1] is the reply's payload and v[1][0] the first echoed argument, here the list with its
  // three empty entries.
  EXPECT_EQ(v[1][0].size(), 3u);

  auto* staged = real().fn<decltype(&kestrel_cst_new_box_autoadd_staged_commit_info)>(
      "kestrel_cst_new_box_autoadd_staged_commit_info")();
  auto* member = real().fn<decltype(&kestrel_cst_new_box_autoadd_mls_member_info)>(
      "kestrel_cst_new_box_autoadd_mls_member_info")();
  EXPECT_EQ(staged->added_credentials, nullptr);
  EXPECT_EQ(staged->psk_proposal_count, 0u);
  EXPECT_EQ(member->signature_key, nullptr);
  std::free(staged);
  std::free(member);

  // The value has its top bit set, so a box that went through a signed or narrower type on the way
  // could show a different number.
  uint32_t* a = real().box_u32(0xDEADBEEF);
  uint32_t* b =
      real().fn<uint32_t* (*)(uint32_t)>("kestrel_cst_new_box_autoadd_mls_proposal_type")(0xDEADBEEF);
  EXPECT_EQ(*a, *b);
  std::free(a);
  std::free(b);
}

TEST_F(Host, ByteBuffersAndDeliveredOutputs) {
  auto create = real().fn<decltype(&kestrel_byte_buffer_new)>("kestrel_byte_buffer_new");
  auto resize = real().fn<decltype(&kestrel_byte_buffer_resize)>("kestrel_byte_buffer_resize");
  uint8_t* buf = create(4);
  EXPECT_EQ(buf[3], 0);
  buf[0] = 9;
  // Resizing takes the old and the new length and may move the buffer, so the returned pointer
  // replaces the old one. Growing from 4 to 8 keeps byte 0 and gives zeroes in the new part.
  buf = resize(buf, 4, 8);
  EXPECT_EQ(buf[0], 9);
  EXPECT_EQ(buf[7], 0);
  buf = resize(buf, 8, 2);
  // The length passed to the release is the current one, 2 after the shrink, not the 4 of the
  // first allocation.
  real().fn<decltype(&kestrel_byte_buffer_free)>("kestrel_byte_buffer_free")(buf, 2);
  EXPECT_EQ(create(-1), nullptr);
  // Nothing waits for a host function's output: its buffer is freed.
  real().fn<decltype(&kestrel_host_callback_deliver_output)>("kestrel_host_callback_deliver_output")(
      1, create(16), 16, 3);
  // This release takes pointer and length together as one structure by value, not a reply object.
  real().fn<decltype(&kestrel_free_sync_reply_bytes)>("kestrel_free_sync_reply_bytes")({create(5), 5});
}

// ---- Synchronous operations of the real library --------------------------

TEST_F(Host, SynchronousOperationsWithoutEngine) {
  // A synchronous operation returns its reply directly. expect_action checks the action code, 0
  // for success, and the result sits behind it at v[1].
  auto v = real().take_sync(real().entry<entry::is_kestrel_initialized>()());
  expect_action(v, 0);
  EXPECT_TRUE(v[1].as_bool());

  // The empty text and one with a two-byte character: "café" is five bytes long for four
  // characters, so a length counted in characters would cut it short.
  for (std::string_view text : {std::string_view(""), std::string_view("caf\xc3\xa9")}) {
    v = real().take_sync(real().entry<entry::init_kestrel>()(real().bytes(text)));
    expect_action(v, 0);
    EXPECT_TRUE(v[1].is_null());
  }

  v = real().take_sync(real().entry<entry::supported_ciphersuites>()());
  expect_action(v, 0);
  ASSERT_EQ(v[1].size(), 13u);
  // The suites are sent as their enumeration indexes, in order, 0 to 12. That makes 13 the first
  // invalid index, which the fault tests below rely on.
  for (int32_t i = 0; i < 13; ++i) EXPECT_EQ(v[1][i].as_int32(), i);
}

TEST_F(Host, DefaultGroupConfigForEveryCiphersuite) {
  // The suite passed in comes back as field 0, and the other seven fields must be the same for
  // each suite.
  for (int32_t suite = 0; suite < 13; ++suite) {
    auto v = real().take_sync(real().entry<entry::mls_group_config_default_config>()(suite));
    expect_action(v, 0);
    const HostValue& c = v[1];
    ASSERT_EQ(c.size(), 8u);
    EXPECT_EQ(c[0].as_int32(), suite);
    EXPECT_EQ(c[1].as_int32(), 1);  // ciphertext
    EXPECT_TRUE(c[2].as_bool());
    EXPECT_EQ(c[3].as_int64(), 0);
    EXPECT_EQ(c[4].as_int64(), 0);
    EXPECT_EQ(c[5].as_int64(), 5);
    EXPECT_EQ(c[6].as_int64(), 1000);
    EXPECT_EQ(c[7].as_int64(), 0);
  }
}

TEST_F(Host, SynchronousFaultsAreReplies) {
  const std::string prefix = "internal error: entered unreachable code: Invalid variant for MlsCiphersuite: ";
  // The index just past the last suite, the one just below the first, and the smallest 32-bit
  // value. The rejected number is printed signed at the end of the message, so -1 must appear as
  // -1 and not as 4294967295.
  for (int32_t bad : {13, -1, std::numeric_limits<int32_t>::min()})
    expect_panic(real().take_sync(real().entry<entry::mls_group_config_default_config>()(bad)),
                 prefix + std::to_string(bad));

  // 'a' and 'b' are valid single bytes (97 and 98), while 0xFF can occur nowhere in UTF-8, so the
  // reported position is 2. The fault is an ordinary reply with action 3 and the message as its
  // payload.
  auto v = real().take_sync(real().entry<entry::init_kestrel>()(real().bytes("ab\xff")));
  expect_action(v, 3);
  EXPECT_EQ(v[1].as_string(),
            "text argument is not valid UTF-8: invalid sequence at index 2 of [97, 98, 255]");

  // Zero stands for no handle. It is caught before the handle is used, and the caller gets a reply
  // instead of a crash.
  expect_panic(real().take_sync(real().entry<entry::MlsEngine_schema_version>()(0)),
               "assertion failed: raw != 0");
  expect_panic(real().take_sync(real().entry<entry::init_kestrel>()(nullptr)),
               "invalid argument: a required pointer is null");
}

TEST_F(Host, SchemaVersionConsumesTheCallsReference) {
  const uintptr_t engine = new_engine();
  // The call uses up one reference. Without this extra one the engine would be destroyed with the
  // call, and the count read after it would touch freed memory. The count goes 1, 2 here, then
  // back to 1.
  lib().retain(engine);
  EXPECT_EQ(host::strong_count(engine), 2);
  auto v = lib().take_sync(lib().entry<entry::MlsEngine_schema_version>()(engine));
  expect_action(v, 0);
  EXPECT_EQ(v[1].as_int64(), 1);
  EXPECT_EQ(host::strong_count(engine), 1);
  lib().release(engine);
  EXPECT_EQ(engines_alive(), 0);
}

// ---- Prepare step of asynchronous calls -----------------------------------

TEST_F(Host, NullHandleAnswersOneFaultAndFreesTheArguments) {
  Reply r;
  // Handle 0 with otherwise valid arguments. The four byte strings belong to the call from this
  // point, so they must be freed even though the call fails on its handle.
  lib().echo<entry::MlsEngine_create_key_package>()(r.port(), 0, 0, lib().bytes("signer"), lib().bytes("id"),
                                                    lib().bytes("pk"), lib().bytes("cred"));
  EXPECT_EQ(r.posts(), 1);  // posted on the caller's thread, before returning
  expect_panic(r.get(), "assertion failed: raw != 0");
  // Counted again after the reply was taken, so that a second post for the same call would show.
  EXPECT_EQ(r.posts(), 1);
}

TEST_F(Host, BadEnumerationIndexesFaultBeforeAnyWork) {
  const uintptr_t engine = new_engine();
  // The call is kept as a function of the port because each case runs against a fresh Reply, and
  // because its arguments must be allocated only when it runs: the library frees them.
  struct Case {
    const char* name;
    std::function<void(HostPort)> call;
    std::string text;
  };
  const std::string unreachable = "internal error: entered unreachable code: ";
  const std::vector<Case> cases = {
      {"ciphersuite 13",
       [&](HostPort p) {
         // The suite is decoded by value between the handle and the byte strings, so the strings
         // that follow it still have to be released after the fault.
         lib().echo<entry::MlsEngine_create_key_package>()(p, engine, 13, lib().bytes("s"), lib().bytes("i"),
                                                           lib().bytes("k"), nullptr);
       },
       unreachable + "Invalid variant for MlsCiphersuite: 13"},
      {"ciphersuite -1 inside a config",
       [&](HostPort p) {
         // config takes the ciphersuite index and the wire format policy. Here the first is
         // invalid, so the fault comes from a field inside a structure, not from a direct
         // argument.
         lib().echo<entry::MlsEngine_inspect_welcome>()(p, engine, lib().config(-1, 0), lib().bytes("w"));
       },
       unreachable + "Invalid variant for MlsCiphersuite: -1"},
      {"wire format policy 2, later arguments freed",
       [&](HostPort p) {
         // Suite 0 is valid, so that decoding gets as far as the policy, where 2 is rejected.
         lib().echo<entry::MlsEngine_create_group>()(p, engine, lib().config(0, 2), lib().bytes("s"),
                                                     lib().bytes("i"), lib().bytes("k"), lib().bytes("g"),
                                                     nullptr);
       },
       unreachable + "Invalid variant for MlsWireFormatPolicy: 2"},
      {"invalid UTF-8 label",
       [&](HostPort p) {
         // 0xC0 can never begin a valid UTF-8 sequence, so the error is reported at index 0, with
         // both bytes listed in decimal as 192 and 128.
         lib().echo<entry::MlsEngine_export_secret>()(p, engine, lib().bytes("g"), lib().bytes("\xc0\x80"),
                                                      lib().bytes("ctx"), 32);
       },
       "text argument is not valid UTF-8: invalid sequence at index 0 of [192, 128]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pays for the reference that the call consumes. The test's own reference keeps the engine
    // alive for the next case.
    lib().retain(engine);
    Reply r;
    c.call(r.port());
    // Checked directly after the call returns, without waiting: a failed prepare step posts from
    // the calling thread.
    EXPECT_EQ(r.posts(), 1);
    expect_panic(r.get(), c.text);
    EXPECT_EQ(host::strong_count(engine), 1) << "the call's reference is dropped when its prepare step fails";
  }
  lib().release(engine);
  EXPECT_EQ(engines_alive(), 0);
}

TEST_F(Host, MalformedStructuresFaultInsteadOfCrashing) {
  const uintptr_t engine = new_engine();
  // Runs one malformed call with its own engine reference and expects a fault with the given text.
  // The reference count is checked once, after all the runs, so a reference leaked by any of them
  // shows there.
  auto run = [&](std::function<void(HostPort)> call, const std::string& text) {
    lib().retain(engine);
    Reply r;
    call(r.port());
    expect_panic(r.get(), text);
  };
  // A null slot in a list of byte strings; the other slots are freed.
  run(
      [&](HostPort p) {
        auto* kps = lib().byte_strings({"a", "b", "c"});
        auto free_u8 = [](wire_cst_list_prim_u_8_strict* l) {
          std::free(l->ptr);
          std::free(l);
        };
        // Slot 1 is freed by hand, elements first and then the header, before it is overwritten.
        // Once the slot is null the decoder can't reach that string any more, and it would leak.
        free_u8(kps->ptr[1]);
        kps->ptr[1] = nullptr;
        lib().echo<entry::MlsEngine_add_members>()(p, engine, lib().bytes("g"), lib().bytes("s"), kps);
      },
      "invalid argument: a required pointer is null");
  // A required list left null inside capabilities and inside commit options.
  run(
      [&](HostPort p) {
        auto* caps = lib().fn<decltype(&kestrel_cst_new_box_autoadd_mls_capabilities)>(
            "kestrel_cst_new_box_autoadd_mls_capabilities")();
        // Only two of the lists are filled in; the others stay null from the allocator. The empty
        // ciphersuites list is not the cause of the fault, since an empty list still has a header.
        caps->versions = lib().u16s({1});
        caps->ciphersuites = lib().u16s({});
        lib().echo<entry::MlsEngine_propose_self_update>()(p, engine, lib().bytes("g"), lib().bytes("s"),
                                                           caps, nullptr);
      },
      "invalid argument: a required pointer is null");
  run(
      [&](HostPort p) {
        auto* o = lib().fn<decltype(&kestrel_cst_new_box_autoadd_flexible_commit_options)>(
            "kestrel_cst_new_box_autoadd_flexible_commit_options")();
        // remove_leaf_indices is left null. An empty selection has to be sent as an empty list, so
        // a null one is a fault and does not mean "remove nobody".
        o->key_packages = lib().byte_strings({"kp"});
        o->authenticated_data = lib().bytes("aad");
        lib().echo<entry::MlsEngine_flexible_commit>()(p, engine, lib().bytes("g"), lib().bytes("s"), o);
      },
      "invalid argument: a required pointer is null");
  // Counts that no allocator produced.
  run(
      [&](HostPort p) {
        auto* l = lib().bytes("xyz");
        // The element pointer is saved before the call, because the call takes over the header and
        // l must not be read afterwards.
        uint8_t* elements = l->ptr;
        l->len = -1;
        lib().echo<entry::MlsEngine_group_id>()(p, engine, l);
        std::free(elements);  // not reachable through a negative count
      },
      "invalid argument: negative element count -1");
  run(
      [&](HostPort p) {
        auto* l = lib().u32s({});
        // The empty list's pointer is a placeholder that owns nothing, so overwriting it leaks
        // nothing. A length of 2 with a null pointer must then be refused before any element is
        // read.
        l->ptr = nullptr;
        l->len = 2;
        lib().echo<entry::MlsEngine_remove_members>()(p, engine, lib().bytes("g"), lib().bytes("s"), l);
      },
      "invalid argument: null element pointer for 2 elements");
  // One reference left after five failed calls: each of them dropped exactly the one it was given.
  EXPECT_EQ(host::strong_count(engine), 1);
  lib().release(engine);
}

TEST_F(Host, AllocatorsRefuseNegativeCounts) {
  // A negative count gives null instead of an allocation. The three calls cover byte lists, lists
  // of lists and lists of structures, with the last using the smallest 32-bit value, which has no
  // positive counterpart.
  EXPECT_EQ(
      real().fn<decltype(&kestrel_cst_new_list_prim_u_8_strict)>("kestrel_cst_new_list_prim_u_8_strict")(-1),
      nullptr);
  EXPECT_EQ(real().fn<decltype(&kestrel_cst_new_list_list_prim_u_8_strict)>(
                "kestrel_cst_new_list_list_prim_u_8_strict")(-5),
            nullptr);
  EXPECT_EQ(real().fn<decltype(&kestrel_cst_new_list_mls_extension)>("kestrel_cst_new_list_mls_extension")(
                std::numeric_limits<int32_t>::min()),
            nullptr);
}

// ---- Decoding of every argument kind, through echo entry points ------------

TEST_F(Host, ArgumentsDecodeInTableOrder) {
  const uintptr_t engine = new_engine();
  // Sends one call through its echo entry point and returns the payload: an array of the decoded
  // arguments in table order, without port and handle. So e[0] is the first argument after the
  // handle. The reference is retained here, and the individual calls need not do it.
  auto echo = [&](std::function<void(HostPort)> call) {
    lib().retain(engine);
    Reply r;
    call(r.port());
    HostValue v = r.get();
    expect_action(v, 0);
    return v[1];
  };

  // The 16-bit proposal type by value between two pointers.
  HostValue e = echo([&](HostPort p) {
    lib().echo<entry::MlsEngine_propose_custom_proposal>()(p, engine, lib().bytes("grp"), lib().bytes("sig"),
                                                           0xF00D, lib().bytes("payload"));
  });
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].bytes(), v8("grp"));
  EXPECT_EQ(e[1].bytes(), v8("sig"));
  // 0xF00D is 61453, above the signed 16-bit range. Read as a signed value it would come back as
  // -4083.
  EXPECT_EQ(e[2].as_int32(), 0xF00D);
  EXPECT_EQ(e[3].bytes(), v8("payload"));
  // A non-empty byte string comes back as external typed data, in a buffer handed over to the
  // host. The empty one further down is plain typed data.
  EXPECT_EQ(e[3].kind(), HOST_OBJECT_EXTERNAL_TYPED_DATA);

  // A 64-bit value by value before a boxed optional cap; 2^63 and above
  // travels as a negative 64-bit integer.
  const uint64_t big = (uint64_t{1} << 63) + 5;
  e = echo([&](HostPort p) {
    lib().echo<entry::MlsEngine_delete_past_epoch_secrets_before>()(p, engine, lib().bytes("g"), big,
                                                                    lib().box_u32(7));
  });
  // 2^63 + 5 arrives as -9223372036854775803. Casting back to unsigned restores it, since both
  // types share the same 64 bits.
  EXPECT_EQ(static_cast<uint64_t>(e[1].as_int64()), big);
  EXPECT_LT(e[1].as_int64(), 0);
  EXPECT_EQ(e[2].as_int64(), 7);
  e = echo([&](HostPort p) {
    lib().echo<entry::MlsEngine_delete_past_epoch_secrets_older_than>()(p, engine, lib().bytes("g"), 60,
                                                                        nullptr);
  });
  EXPECT_TRUE(e[2].is_null());

  // An empty byte string is typed data of length 0; an absent one is null.
  e = echo([&](HostPort p) {
    lib().echo<entry::MlsEngine_create_message>()(p, engine, lib().bytes(""), lib().bytes("s"),
                                                  lib().bytes("m"), nullptr);
  });
  EXPECT_EQ(e[0].kind(), HOST_OBJECT_TYPED_DATA);
  EXPECT_EQ(e[0].typed_length(), 0u);
  EXPECT_TRUE(e[3].is_null());

  // A configuration, all eight fields.
  e = echo([&](HostPort p) {
    // 12 is the highest valid suite index, the neighbour of the 13 that is rejected elsewhere.
    lib().echo<entry::MlsEngine_set_configuration>()(p, engine, lib().bytes("g"), lib().config(12, 0));
  });
  ASSERT_EQ(e[1].size(), 8u);
  EXPECT_EQ(e[1][0].as_int32(), 12);
  EXPECT_EQ(e[1][1].as_int32(), 0);
  EXPECT_TRUE(e[1][2].as_bool());
  // Fields 3, 4 and 7 are 2, 16 and 1 here, while the default configuration has 0 in all three.
  // The values can therefore only come from the argument.
  EXPECT_EQ(e[1][3].as_int64(), 2);
  EXPECT_EQ(e[1][4].as_int64(), 16);
  EXPECT_EQ(e[1][7].as_int64(), 1);

  // Key package options straight from their allocator.
  e = echo([&](HostPort p) {
    auto* o = lib().fn<decltype(&kestrel_cst_new_box_autoadd_key_package_options)>(
        "kestrel_cst_new_box_autoadd_key_package_options")();
    lib().echo<entry::MlsEngine_create_key_package_with_options>()(
        p, engine, 0, lib().bytes("s"), lib().bytes("i"), lib().bytes("k"), o, nullptr);
  });
  // Six entries: the suite, three byte strings, the options and the absent last argument. The
  // options are therefore at e[4].
  ASSERT_EQ(e.size(), 6u);
  // Untouched options are valid as they come from the allocator: null pointers decode as absent
  // and the flag as false.
  EXPECT_EQ(e[4].describe(), "[null, false, null, null, null]");

  // Filled options: lifetime box, capabilities, extension lists.
  e = echo([&](HostPort p) {
    auto* o = lib().fn<decltype(&kestrel_cst_new_box_autoadd_key_package_options)>(
        "kestrel_cst_new_box_autoadd_key_package_options")();
    o->lifetime_seconds = lib().box_u64(86400);
    o->last_resort = 1;
    auto* caps = lib().fn<decltype(&kestrel_cst_new_box_autoadd_mls_capabilities)>(
        "kestrel_cst_new_box_autoadd_mls_capabilities")();
    caps->versions = lib().u16s({1});
    caps->ciphersuites = lib().u16s({1, 0xF042});
    caps->extensions = lib().u16s({});
    caps->proposals = lib().u16s({});
    caps->credentials = lib().u16s({1, 2});
    // The options now own the capabilities, as they own the lifetime box and the extension list.
    // Handing over o hands over the whole tree, and nothing in it may be freed here.
    o->capabilities = caps;
    auto* exts =
        lib().fn<decltype(&kestrel_cst_new_list_mls_extension)>("kestrel_cst_new_list_mls_extension")(2);
    // Each element holds its 16-bit type and an owned byte string directly in the array. The
    // second string is empty, to show that it stays distinct from an absent one.
    exts->ptr[0] = {0xFF01, lib().bytes("one")};
    exts->ptr[1] = {0xFF02, lib().bytes("")};
    o->key_package_extensions = exts;
    lib().echo<entry::MlsEngine_create_key_package_with_options>()(
        p, engine, 1, lib().bytes("s"), lib().bytes("i"), lib().bytes("k"), o, nullptr);
  });
  // A reference into e, so these checks must stay ahead of the next assignment to e.
  const HostValue& opts = e[4];
  EXPECT_EQ(opts[0].as_int64(), 86400);
  EXPECT_TRUE(opts[1].as_bool());
  ASSERT_EQ(opts[2].size(), 5u);
  EXPECT_EQ(opts[2][1].typed_kind(), HOST_TYPED_UINT16);
  EXPECT_EQ(opts[2][1].typed_length(), 2u);
  // An empty 16-bit list loses its element type on the way: it arrives as plain typed data, not as
  // an empty uint16 array.
  EXPECT_EQ(opts[2][2].kind(), HOST_OBJECT_TYPED_DATA);
  EXPECT_TRUE(opts[3].is_null());
  ASSERT_EQ(opts[4].size(), 2u);
  EXPECT_EQ(opts[4][0][0].as_int32(), 0xFF01);
  EXPECT_EQ(opts[4][0][1].bytes(), v8("one"));
  EXPECT_EQ(opts[4][1][1].typed_length(), 0u);

  // Flexible commit options, in offset order.
  e = echo([&](HostPort p) {
    auto* o = lib().fn<decltype(&kestrel_cst_new_box_autoadd_flexible_commit_options)>(
        "kestrel_cst_new_box_autoadd_flexible_commit_options")();
    o->key_packages = lib().byte_strings({"kp1", "kp2"});
    o->remove_leaf_indices = lib().u32s({4, 9});
    // Two of the four flags are set, each next to one left at zero. Flags read at a neighbour's
    // offset would then give a wrong pattern below: false, true, then false, true.
    o->include_pending_proposals = 1;
    o->authenticated_data = lib().bytes("aad");
    o->include_ratchet_tree = 1;
    lib().echo<entry::MlsEngine_flexible_commit>()(p, engine, lib().bytes("g"), lib().bytes("s"), o);
  });
  const HostValue& fc = e[2];
  ASSERT_EQ(fc.size(), 8u);
  EXPECT_EQ(fc[0][1].bytes(), v8("kp2"));
  EXPECT_EQ(fc[1].typed_kind(), HOST_TYPED_UINT32);
  std::vector<uint32_t> removed(2);
  // The values travel as raw bytes: two indexes of 4 bytes each make 8. They are copied out
  // instead of read through a cast pointer, which could be misaligned.
  std::memcpy(removed.data(), fc[1].typed_bytes().data(), 8);
  EXPECT_EQ(removed, (std::vector<uint32_t>{4, 9}));
  EXPECT_EQ(fc[2].as_bool(), false);
  EXPECT_EQ(fc[3].as_bool(), true);
  EXPECT_TRUE(fc[4].is_null());
  EXPECT_EQ(fc[5].bytes(), v8("aad"));
  EXPECT_EQ(fc[6].as_bool(), false);
  EXPECT_EQ(fc[7].as_bool(), true);

  // The one operation without handle: port, path, key.
  {
    Reply r;
    lib().echo<entry::MlsEngine_create>()(r.port(), lib().bytes("/tmp/db"), lib().bytes("0123456789abcdef"));
    HostValue v = r.get();
    expect_action(v, 0);
    EXPECT_EQ(v[1][0].as_string(), "/tmp/db");
    EXPECT_EQ(v[1][1].bytes(), v8("0123456789abcdef"));
  }
  // The replies may arrive before their tasks have let go of the engine, so the count is polled
  // until only the test's reference is left.
  EXPECT_TRUE(engines_become(1) && host::run_until([&] { return host::strong_count(engine) == 1; }));
  lib().release(engine);
}

TEST_F(Host, SynchronousEchoesOfHandleAndFreeOperations) {
  auto v = lib().take_sync(lib().echo<entry::MlsCredential_x509>()(lib().byte_strings({"der1", "", "der3"})));
  expect_action(v, 0);
  ASSERT_EQ(v[1][0].size(), 3u);
  EXPECT_EQ(v[1][0][2].bytes(), v8("der3"));
  EXPECT_EQ(v[1][0][1].kind(), HOST_OBJECT_TYPED_DATA);

  // The third value needs more than 32 bits, so a cut anywhere on the path would change it.
  v = lib().take_sync(lib().echo<entry::check_lifetime_at>()(1, 2, 253402300800ull));
  EXPECT_EQ(v[1].describe(), "[i64:1, i64:2, i64:253402300800]");

  // The invalid suite comes before the two byte strings, which the synchronous path must release
  // as well when it faults.
  v = lib().take_sync(
      lib().echo<entry::MlsSignatureKeyPair_from_raw>()(13, lib().bytes("priv"), lib().bytes("pub")));
  expect_panic(v, "internal error: entered unreachable code: Invalid variant for MlsCiphersuite: 13");

  // The null check is the same for credentials and key pairs as for engines.
  expect_panic(lib().take_sync(lib().echo<entry::MlsCredential_serialize>()(0)),
               "assertion failed: raw != 0");
  expect_panic(lib().take_sync(lib().echo<entry::MlsSignatureKeyPair_public_key>()(0)),
               "assertion failed: raw != 0");
}

// ---- Tasks, handles and replies -----------------------------------------

TEST_F(Host, HandleLivesUntilTheLastCallEnds) {
  auto set_gate = lib().fn<void (*)(uint8_t)>("kestrel_testing_set_gate");
  auto hold = lib().fn<void (*)(int64_t, uintptr_t)>("kestrel_testing_hold");
  auto wait_holding = lib().fn<void (*)(int32_t)>("kestrel_testing_wait_holding");
  // The gate is closed before any task starts. Otherwise a task could finish early and the count
  // of three holders would not be reached.
  set_gate(0);
  const uintptr_t engine = new_engine();
  Reply r1, r2, r3;
  for (Reply* r : {&r1, &r2, &r3}) {
    lib().retain(engine);
    hold(r->port(), engine);
  }
  wait_holding(3);  // the three tasks run in parallel, each holding the lock shared
  // The test's own reference plus one for each of the three held calls.
  EXPECT_EQ(host::strong_count(engine), 4);
  lib().release(engine);  // the app's own reference goes first
  EXPECT_EQ(engines_alive(), 1) << "destroyed while its calls still run";
  // Opening the gate lets the tasks finish. The last one to end drops the last reference, which
  // destroys the engine on that path and not in the release above.
  set_gate(1);
  for (Reply* r : {&r1, &r2, &r3}) {
    expect_action(r->get(), 0);
    EXPECT_TRUE(r->get()[1].is_null());
  }
  EXPECT_TRUE(engines_become(0));
  for (Reply* r : {&r1, &r2, &r3}) EXPECT_EQ(r->posts(), 1);
}

TEST_F(Host, ConcurrentCallersEachGetTheirOneReply) {
  const uintptr_t engine = new_engine();
  constexpr int kThreads = 4;
  constexpr int kCalls = 25;
  std::vector<std::unique_ptr<Reply>> replies;
  // All replies are created before the threads start, so the vector is only read while they run.
  // The pointers keep each Reply at a fixed address.
  for (int i = 0; i < kThreads * kCalls; ++i) replies.push_back(std::make_unique<Reply>());
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Gives each call its own number, for example thread 2, call 3 gets 2 * 25 + 3 = 53. It
        // selects the reply and is also the payload, so a reply sent to the wrong port would show.
        const int n = t * kCalls + i;
        lib().retain(engine);
        lib().echo<entry::MlsEngine_group_epoch>()(replies[n]->port(), engine,
                                                   lib().bytes(std::to_string(n)));
      }
    });
  // Joined before the release below: the callers retain the engine themselves and need the test's
  // reference to be alive until their last retain.
  for (auto& c : callers) c.join();
  lib().release(engine);
  for (int n = 0; n < kThreads * kCalls; ++n) {
    const HostValue& v = replies[n]->get();
    expect_action(v, 0);
    EXPECT_EQ(v[1][0].bytes(), v8(std::to_string(n)));
  }
  EXPECT_TRUE(engines_become(0));
  // Counted once the engine is gone, when no task holds it any more, so a late second reply would
  // be included.
  for (const auto& r : replies) EXPECT_EQ(r->posts(), 1);
}

TEST_F(Host, FaultsAndErrorsOfTheOperation) {
  const uintptr_t engine = new_engine();
  lib().retain(engine);
  Reply fault;
  // The testing entry point faults inside the task, after the prepare step has succeeded. The text
  // given here has to come back as the fault message.
  lib().fn<void (*)(int64_t, uintptr_t, wire_cst_list_prim_u_8_strict*)>("kestrel_testing_fault")(
      fault.port(), engine, lib().bytes("index out of bounds"));
  expect_panic(fault.get(), "index out of bounds");

  lib().retain(engine);
  Reply failed;
  lib().fn<void (*)(int64_t, uintptr_t, wire_cst_list_prim_u_8_strict*)>("kestrel_testing_fail")(
      failed.port(), engine, lib().bytes("MlsEngine is closed"));
  // An error returned by the operation is action 1 with its text, distinct from a fault.
  expect_action(failed.get(), 1);
  EXPECT_EQ(failed.get()[1].as_string(), "MlsEngine is closed");
  // A reply leaves before its task ends: the two calls' references go with
  // their tasks, so that only the app's reference is left before the next call.
  ASSERT_TRUE(host::run_until([&] { return host::strong_count(engine) == 1; }));
  EXPECT_EQ(fault.posts() + failed.posts(), 2);

  lib().retain(engine);
  auto v = lib().take_sync(lib().fn<HostObject* (*)(uintptr_t, wire_cst_list_prim_u_8_strict*)>(
      "kestrel_testing_fault_sync")(engine, lib().bytes("")));
  expect_panic(v, "fault without a message");
  EXPECT_EQ(host::strong_count(engine), 1);  // the synchronous call's reference is gone on return
  lib().release(engine);
  EXPECT_EQ(engines_alive(), 0);
}

TEST_F(Host, ResultRecordEncodings) {
  auto sample = lib().fn<HostObject* (*)(int32_t, uint64_t)>("kestrel_testing_sample");
  // The first argument selects the record, the second is a number placed in it. All 64 bits set
  // arrive as -1, the signed reading of the same bits.
  auto v = lib().take_sync(sample(0, ~uint64_t{0}));
  expect_action(v, 0);
  EXPECT_EQ(v[1].describe(), "[i32:1, i64:3, i64:-1, null, false, true, i32:7]");

  v = lib().take_sync(sample(1, 0));
  ASSERT_EQ(v[1].size(), 3u);
  EXPECT_EQ(v[1][0].kind(), HOST_OBJECT_EXTERNAL_TYPED_DATA);
  EXPECT_EQ(v[1][0].bytes(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(v[1][1].kind(), HOST_OBJECT_TYPED_DATA);  // empty: no buffer handed over
  EXPECT_EQ(v[1][1].typed_length(), 0u);
  EXPECT_TRUE(v[1][2].is_null());

  v = lib().take_sync(sample(2, 0));
  // A reference into v, valid only until v is assigned the next sample.
  const HostValue& leaf = v[1];
  ASSERT_EQ(leaf.size(), 5u);
  ASSERT_EQ(leaf[3].size(), 5u);
  EXPECT_EQ(leaf[3][1].typed_kind(), HOST_TYPED_UINT16);
  EXPECT_EQ(leaf[3][4].typed_length(), 0u);
  EXPECT_EQ(leaf[4].describe(), "[[i32:65280, external<2>(2)]]");

  // The engine count is compared with its value just before the sample, so the check does not
  // depend on the count being zero.
  const int64_t before = engines_alive();
  v = lib().take_sync(sample(3, 0));
  ASSERT_EQ(v[1].size(), 2u);
  // Handles travel as signed 64-bit integers and are cast back to an address-sized value before
  // use.
  const auto handle = static_cast<uintptr_t>(v[1][0].as_int64());
  EXPECT_EQ(v[1][1].as_int64(), 128);
  EXPECT_EQ(host::strong_count(handle), 1);  // the reply hands one reference over
  EXPECT_EQ(engines_alive(), before + 1);
  lib().release(handle);
  EXPECT_EQ(engines_alive(), before);
}

TEST_F(Host, SyncReplyFreeLeavesExternalBuffersToTheirRelease) {
  // The raw object is kept instead of going through take_sync, because this test frees the reply
  // itself and looks at what survives.
  HostObject* reply = lib().fn<HostObject* (*)(int32_t, uint64_t)>("kestrel_testing_sample")(1, 0);
  // Walks the reply by hand: entry 1 of the outer array is the payload, entry 0 of that is the
  // first byte field, which holds 1, 2, 3.
  HostObject* commit = reply->value.as_array.values[1]->value.as_array.values[0];
  ASSERT_EQ(commit->kind, HOST_OBJECT_EXTERNAL_TYPED_DATA);
  // Copied by value, since the object that holds it is freed below. The copy is then the only way
  // left to reach the buffer and its release callback.
  const auto ext = commit->value.as_external_typed_data;
  EXPECT_EQ(reinterpret_cast<void*>(ext.callback), lib().find("kestrel_free_zero_copy_buffer_u8"));
  lib().fn<decltype(&kestrel_free_sync_reply_object)>("kestrel_free_sync_reply_object")(reply);
  EXPECT_EQ(ext.data[2], 3);  // still allocated (a sanitizer would report a freed read)
  // The host's part of the contract: it releases the buffer through the callback with the peer it
  // was given, exactly once.
  ext.callback(nullptr, ext.peer);
}

// ---- Posting and shutdown -------------------------------------------------

bool refuse(HostPort, HostObject*) { return false; }

TEST_F(Host, RefusedAndUnstoredPostsReleaseTheReply) {
  auto store = lib().fn<decltype(&kestrel_store_post_object)>("kestrel_store_post_object");
  const uintptr_t engine = new_engine();
  // Covers a post function that returns false and no post function at all. The cast is needed
  // because a bare nullptr has a different type and the loop could not deduce one for the list.
  for (HostPostObjectFn post : {&refuse, static_cast<HostPostObjectFn>(nullptr)}) {
    store(post);
    lib().retain(engine);
    // A reply carrying byte buffers, refused: they are released (checked by
    // the leak sanitizer), and the task still ends.
    lib().echo<entry::MlsEngine_group_id>()(1, engine, lib().bytes("group"));
    // No reply arrives in either case, so the return of the call's reference is the only sign that
    // the task has ended.
    EXPECT_TRUE(host::run_until([&] { return host::strong_count(engine) == 1; }));
  }
  // Puts the working post function back, since the library keeps the stored one beyond this test.
  store(&host::Posts::post);
  lib().release(engine);
}

TEST_F(Host, ShutdownOfTheLastContextDiscardsLaterReplies) {
  auto create = lib().fn<decltype(&kestrel_create_shutdown_callback)>("kestrel_create_shutdown_callback");
  // Each call opens one context. Posting stops only when the last of them is shut down, so the
  // first callback must change nothing for the host.
  KestrelShutdownCallback first = create();
  KestrelShutdownCallback second = create();
  first();
  {
    Reply r;  // one context left: replies still arrive
    lib().echo<entry::MlsEngine_create>()(r.port(), lib().bytes("p"), lib().bytes("k"));
    expect_action(r.get(), 0);
  }
  second();
  {
    Reply r;
    lib().echo<entry::MlsEngine_create>()(r.port(), lib().bytes("p"), lib().bytes("k"));
    // Replies arrive through Qt's event loop, so it has to run for one to be seen. The pause gives
    // the task time to finish, and the second pass would deliver anything it posted meanwhile.
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    QCoreApplication::processEvents();
    EXPECT_FALSE(r.arrived());
    EXPECT_EQ(r.posts(), 0) << "the host's post function is not called any more";
  }
  // A later store brings posting back.
  lib().fn<decltype(&kestrel_store_post_object)>("kestrel_store_post_object")(&host::Posts::post);
  // A fresh Reply, so that an answer to the earlier, discarded call can't be mistaken for this
  // one.
  Reply again;
  lib().echo<entry::MlsEngine_create>()(again.port(), lib().bytes("p"), lib().bytes("k"));
  expect_action(again.get(), 0);
}

TEST_F(Host, ShutdownWaitsForPostsInFlight) {
  auto create = lib().fn<decltype(&kestrel_create_shutdown_callback)>("kestrel_create_shutdown_callback");
  KestrelShutdownCallback shutdown = create();
  lib().fn<decltype(&kestrel_store_post_object)>("kestrel_store_post_object")(&blocking_post);
  // The port number is arbitrary, with no Reply behind it, because the blocking post ignores it.
  lib().echo<entry::MlsEngine_create>()(7, lib().bytes("p"), lib().bytes("k"));
  {
    std::unique_lock lock(g_block_mutex);
    // The shutdown may start only once the post is known to be running. Otherwise it could finish
    // before the post began, and the test would prove nothing.
    g_block_cv.wait(lock, [] { return g_block_entered; });
  }
  std::atomic<bool> returned{false};
  // Shutdown blocks, so it runs on its own thread while this one watches the flag and later
  // releases the post. Called here directly, it would deadlock with the release below.
  std::thread t([&] {
    shutdown();
    returned = true;
  });
  // Gives the shutdown time to return too early. A slow machine can only hide such a return, not
  // produce a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load()) << "the shutdown callback returned while a post was still running";
  {
    std::lock_guard lock(g_block_mutex);
    g_block_release = true;
  }
  g_block_cv.notify_all();
  // After the join the flag must be true: releasing the post was enough for the shutdown to
  // finish.
  t.join();
  EXPECT_TRUE(returned.load());
}

// ---- Fatal faults outside every catcher ---------------------------------

using HostDeathTest = Host;

TEST_F(HostDeathTest, RunawayCountsAndDispatchEndTheProcess) {
  // The threadsafe style starts the test program anew for each death check instead of continuing
  // in a bare fork, which matters because the library runs tasks on threads of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const uintptr_t engine = new_engine();
  // The reference count lies 16 bytes before the address used as the handle. Writing to it
  // directly reaches states that would take far too many calls to produce.
  auto* strong = reinterpret_cast<int64_t*>(engine - 16);
  // The statement runs in a child process. With the count at its maximum, one more retain would
  // overflow it, and the process ends instead of going on with a wrapped count.
  EXPECT_DEATH(
      {
        *strong = std::numeric_limits<int64_t>::max();
        lib().retain(engine);
      },
      "");
  // A count of zero means the object is already gone, so retaining it must end the process too
  // instead of reviving it.
  EXPECT_DEATH(
      {
        *strong = 0;
        lib().retain(engine);
      },
      "");
  EXPECT_DEATH(real().fn<void (*)()>("kestrel_dispatch_primary")(), "");
  // The writes above happened only in the child processes. Here the count is still 1, and the
  // engine can be released normally.
  EXPECT_EQ(*strong, 1);
  lib().release(engine);
}

}  // namespace

// The test has its own main because a QCoreApplication must exist before any test runs: the reply
// ports deliver through its event loop.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
