/*
 * Checks that a tree of host objects turns into a HostValue with its contents intact, and that
 * external buffers are released once by whoever ends up owning them. Buffers from external_bytes
 * report their release through g_released, which the tests zero before the part they measure.
 */
#include "bridge_runtime/host_tree.h"

#include <gtest/gtest.h>

#include <cstring>

#include "bridge_runtime/host_value.h"

namespace {

int g_released = 0;
void count_release(void*, void* peer) {
  ++g_released;
  delete[] static_cast<uint8_t*>(peer);
}

// The buffer is passed both as data and as peer, so count_release gets the pointer that new[]
// returned. The bytes count up from 1: n = 3 gives 1, 2, 3.
HostObject* external_bytes(std::size_t n) {
  auto* buf = new uint8_t[n];
  for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<uint8_t>(i + 1);
  return bridge::new_external_typed_data(HOST_TYPED_UINT8, buf, n, buf, &count_release);
}

TEST(HostTree, AdoptedValueMirrorsEveryKind) {
  const uint16_t words[] = {1, 0xBEEF};
  HostObject* root = bridge::new_array(8);
  root->value.as_array.values[0] = bridge::new_null();
  root->value.as_array.values[1] = bridge::new_bool(true);
  root->value.as_array.values[2] = bridge::new_int32(-7);
  root->value.as_array.values[3] = bridge::new_int64(INT64_MIN);
  root->value.as_array.values[4] = bridge::new_string("caf\xc3\xa9");
  root->value.as_array.values[5] = bridge::new_typed_data(HOST_TYPED_UINT16, words, 2, sizeof(uint16_t));
  root->value.as_array.values[6] = bridge::new_empty_typed_data(HOST_TYPED_UINT8);
  root->value.as_array.values[7] = external_bytes(3);

  g_released = 0;
  {
    auto v = bridge::HostValue::adopt(root);
    bridge::free_tree(root, false);  // the value owns the external buffer now
    EXPECT_EQ(g_released, 0);
    ASSERT_EQ(v.size(), 8u);
    EXPECT_TRUE(v[0].is_null());
    EXPECT_TRUE(v[1].as_bool());
    EXPECT_EQ(v[2].as_int32(), -7);
    EXPECT_EQ(v[3].as_int64(), INT64_MIN);
    EXPECT_EQ(v[4].as_string(), "caf\xc3\xa9");
    EXPECT_EQ(v[5].typed_kind(), HOST_TYPED_UINT16);
    EXPECT_EQ(v[5].typed_length(), 2u);
    uint16_t back[2];
    std::memcpy(back, v[5].typed_bytes().data(), sizeof back);
    EXPECT_EQ(back[1], 0xBEEF);
    EXPECT_EQ(v[6].kind(), HOST_OBJECT_TYPED_DATA);
    EXPECT_EQ(v[6].typed_length(), 0u);
    EXPECT_EQ(v[7].kind(), HOST_OBJECT_EXTERNAL_TYPED_DATA);
    EXPECT_EQ(v[7].bytes(), (std::vector<uint8_t>{1, 2, 3}));
    // A second handle to the same external buffer goes out of scope together with v. The count of
    // 1 below shows that copies do not each release it.
    auto copy = v[7];
    (void)copy;
  }
  EXPECT_EQ(g_released, 1);  // once, when the last copy went
}

TEST(HostTree, FreeReleasesExternalBuffersOnlyWhenAsked) {
  g_released = 0;
  HostObject* refused = bridge::new_array(2);
  refused->value.as_array.values[0] = external_bytes(4);
  refused->value.as_array.values[1] = bridge::new_array(1);
  // One buffer sits directly in the array and one a level deeper, so a count of 2 shows that the
  // release reaches nested arrays.
  refused->value.as_array.values[1]->value.as_array.values[0] = external_bytes(1);
  bridge::free_tree(refused, true);
  EXPECT_EQ(g_released, 2);

  g_released = 0;
  HostObject* accepted = external_bytes(2);
  // The peer is saved first because free_tree ends the object's life. With false and no adopting
  // value, the buffer is still the test's to release.
  auto* buf = accepted->value.as_external_typed_data.peer;
  bridge::free_tree(accepted, false);
  EXPECT_EQ(g_released, 0);
  count_release(nullptr, buf);
}

}  // namespace
