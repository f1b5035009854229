#include "userbase/u_base_hugepages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1; older kernels answer EINVAL
#endif

namespace korvel {

namespace {

// Upper bound for a mapping worth advising: the sanitizers' shadow maps are
// terabytes of reserved address space that must keep their own advice.
constexpr size_t kMaxMapping = size_t{1} << 40;

// The data break grows in pieces that the kernel keeps apart from an
// advised mapping; each piece counts, however small.
constexpr size_t kMinHeapPiece = size_t{2} << 20;

// A collapse goes in steps of this size, so that a stop waits for one.
constexpr size_t kCollapseStep = size_t{32} << 20;

// Unused in a sanitizer build, which gives no advice at all.
[[maybe_unused]] size_t Collapse(uintptr_t start, size_t size, const std::atomic<bool>* stop) {
  size_t done = 0;
  for (size_t at = 0; at < size; at += kCollapseStep) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    const size_t n = std::min(kCollapseStep, size - at);
    if (::madvise(reinterpret_cast<void*>(start + at), n, MADV_COLLAPSE) != 0) {
      if (errno == EINVAL) break;  // a kernel without it
      continue;                    // no huge page free now: the kernel tries later
    }
    done += n;
  }
  return done;
}

}  // namespace

THugePageAdvice AdviseHugePages(bool collapse, const std::atomic<bool>* stop) {
  THugePageAdvice out;
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator manages its own mappings and their advice.
  (void)collapse;
  (void)stop;
  return out;
#else
  std::FILE* f = std::fopen("/proc/self/maps", "re");
  if (f == nullptr) return out;
  char line[512];
  bool line_start = true;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The rest of a line longer than the buffer (a long path) is skipped.
    const bool at_start = line_start;
    line_start = std::strchr(line, '\n') != nullptr;
    if (!at_start) continue;
    unsigned long start = 0, end = 0, offset = 0, inode = 0;
    char perms[8] = {};
    char dev[16] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu %n", &start, &end, perms, &offset, dev, &inode,
                    &path_at) < 6) {
      continue;
    }
    const char* path = line + path_at;
    // Anonymous: no file behind it, except the program's data break.
    const bool heap = std::strncmp(path, "[heap]", 6) == 0;
    const bool anonymous = inode == 0 && (*path == '\n' || *path == '\0' || heap);
    const size_t size = end - start;
    if (!anonymous || std::strncmp(perms, "rw-p", 4) != 0 ||
        size < (heap ? kMinHeapPiece : kHugePageMinMapping) || size > kMaxMapping) {
      continue;
    }
    void* at = reinterpret_cast<void*>(start);
    if (::madvise(at, size, MADV_HUGEPAGE) != 0) continue;
    ++out.mappings;
    out.bytes += size;
    if (collapse) out.collapsed += Collapse(start, size, stop);
  }
  std::fclose(f);
  return out;
#endif
}

THugePageMover::~THugePageMover() { Stop(); }

void THugePageMover::Start() {
  Stop();
  AdviseHugePages(false);
  stop_ = false;
  try {
    thread_ = std::thread([this] { AdviseHugePages(true, &stop_); });
  } catch (const std::system_error&) {
    // No thread: the pages stay as they are and the kernel's own scan
    // moves the advised ones in its time.
  }
}

void THugePageMover::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace korvel
