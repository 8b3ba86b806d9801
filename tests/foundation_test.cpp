#include "support/velt_test.h"

#include "libvelt/libvelt.h"

using namespace libvelt;

TEST(Array, ResizeGivesAlignedZeroedElements) {
  Array<uint32_t> a;
  a.resize(1, 10);
  ASSERT_EQ(a.size, 1024u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data) % 64, 0u);
  EXPECT_GE(a.offset, 1);
  EXPECT_LE(a.offset, 64);
  for (uint64_t i = 0; i < a.size; ++i) EXPECT_EQ(a[i], 0u);
}
