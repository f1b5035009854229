#include "userbase/u_base_hugepages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace korvel {
namespace {

// The VmFlags line of the mapping that starts at addr, or "".
std::string VmFlagsOf(const void* addr) {
  std::ifstream smaps("/proc/self/smaps");
  char head[32];
  std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(addr));
  bool in_it = false;
  std::string line;
  while (std::getline(smaps, line)) {
    if (line.rfind(head, 0) == 0) in_it = true;
    if (in_it && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return {};
}

bool HasFlag(const std::string& flags, const char* flag) {
  return (flags + " ").find(std::string(" ") + flag + " ") != std::string::npos;
}

// Filled anonymous memory between two inaccessible pages, so that the
// kernel keeps it a mapping of its own rather than merging it with a
// neighbour.
struct TMapping {
  static constexpr size_t kGuard = 4096;
  explicit TMapping(size_t n) : size(n) {
    void* all = ::mmap(nullptr, n + 2 * kGuard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (all == MAP_FAILED) return;
    addr = static_cast<char*>(all) + kGuard;
    if (::mprotect(addr, n, PROT_READ | PROT_WRITE) != 0) return;
    std::memset(addr, 1, n);
  }
  ~TMapping() {
    if (addr != MAP_FAILED) ::munmap(static_cast<char*>(addr) - kGuard, size + 2 * kGuard);
  }
  size_t size;
  void* addr = MAP_FAILED;
};

TEST(HugePages, LargeAnonymousMappingsAreAdvisedSmallOnesAreNot) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own advice";
#endif
  TMapping large(kHugePageMinMapping * 2);
  TMapping small(kHugePageMinMapping / 4);  // the size of a thread stack or less
  ASSERT_NE(large.addr, MAP_FAILED);
  ASSERT_NE(small.addr, MAP_FAILED);
  ASSERT_FALSE(HasFlag(VmFlagsOf(large.addr), "hg"));

  const THugePageAdvice advice = AdviseHugePages(false);
  EXPECT_GE(advice.mappings, 1u);
  EXPECT_GE(advice.bytes, large.size);
  EXPECT_EQ(advice.collapsed, 0u);
  EXPECT_TRUE(HasFlag(VmFlagsOf(large.addr), "hg")) << VmFlagsOf(large.addr);
  EXPECT_FALSE(HasFlag(VmFlagsOf(small.addr), "hg")) << VmFlagsOf(small.addr);
}

TEST(HugePages, MoverAdvisesAtOnceAndStopsWhenDestroyed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own advice";
#endif
  TMapping large(kHugePageMinMapping * 4);
  ASSERT_NE(large.addr, MAP_FAILED);
  {
    THugePageMover mover;
    mover.Start();
    EXPECT_TRUE(HasFlag(VmFlagsOf(large.addr), "hg"));
    // The memory stays usable while it moves.
    static_cast<volatile char*>(large.addr)[large.size - 1] = 7;
  }
  EXPECT_EQ(static_cast<char*>(large.addr)[large.size - 1], 7);
  EXPECT_EQ(static_cast<char*>(large.addr)[0], 1);
}

}  // namespace
}  // namespace korvel
