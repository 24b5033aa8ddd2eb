#include "korvel/files/memory.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(Memory, ShortfallMessageRoundsTheNeedUpAndTheSupplyDown) {
  const uint64_t mb = 1024 * 1024;
  EXPECT_EQ((MemoryShortfall{3 * mb + 1, 2 * mb - 1}.message()),
            "not enough memory for this document (4 MB needed, 1 MB available)");
  EXPECT_EQ((MemoryShortfall{5 * mb, 0}.message()),
            "not enough memory for this document (5 MB needed, 0 MB available)");
}

TEST(Memory, NeedsAreMeasuredAgainstWhatIsLeft) {
  auto available = available_memory();
  ASSERT_TRUE(available.has_value()) << "Linux always tells MemAvailable";
  EXPECT_GT(*available, 0u);
  EXPECT_TRUE(check_memory(0));
  auto refused = check_memory(UINT64_MAX);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().needed, UINT64_MAX);
  EXPECT_LE(refused.error().available, *available + (uint64_t{1} << 30));
}

}  // namespace
}  // namespace korvel
