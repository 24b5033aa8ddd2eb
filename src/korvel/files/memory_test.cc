/*
 * Tests the memory checks: how a shortfall message rounds, how check_memory compares a need with
 * available_memory, and that an allocation fails once cap_address_space is in force. The cap test
 * lowers the limit only in a forked child, so the test process itself keeps its own limit; the
 * child reports back through its exit code.
 */
#include "korvel/files/memory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <new>

namespace korvel {
namespace {

TEST(Memory, ShortfallMessageRoundsTheNeedUpAndTheSupplyDown) {
  const uint64_t mb = 1024 * 1024;
  // 3 MiB plus one byte rounds up to 4, and 2 MiB less one byte rounds down to 1.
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
  // check_memory reads the memory again, and that figure can differ from the earlier one, so the
  // bound allows a gibibyte of drift.
  EXPECT_LE(refused.error().available, *available + (uint64_t{1} << 30));
}

// Past the cap, an allocation fails where it is asked for, instead of
// being promised and later taken back by the out-of-memory killer.
TEST(Memory, BeyondTheCapAnAllocationFails) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs its address space";
#else
  auto available = available_memory();
  ASSERT_TRUE(available.has_value());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // From here on only the child runs, and it must leave through _exit.
    cap_address_space();
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) ::_exit(2);
    try {
      // The request is 2 GiB past available memory, and writing a byte turns a granted allocation
      // into memory actually used.
      std::unique_ptr<char[]> too_much(new char[*available + (uint64_t{2} << 30)]);
      volatile char* touched = too_much.get();
      touched[0] = 1;
      ::_exit(touched[0] == 1 ? 3 : 4);
    } catch (const std::bad_alloc&) {
      ::_exit(0);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no cap was set; 3: the allocation succeeded";
#endif
}

}  // namespace
}  // namespace korvel
