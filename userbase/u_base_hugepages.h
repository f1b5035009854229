// Huge pages for the process's large heaps. The background save forks the
// process; a fork copies one page-table entry per page, so a base of a
// million accounts in 4 KiB pages costs the server thread tens of
// milliseconds there. In 2 MiB pages the same memory is 512 times fewer
// entries. Where the kernel offers transparent huge pages only on request
// (the "madvise" mode), the base asks for them on its large mappings.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace korvel {

struct THugePageAdvice {
  size_t mappings = 0;   // mappings advised by this call
  size_t bytes = 0;      // their size
  size_t collapsed = 0;  // bytes moved into huge pages at once
};

// Advises huge pages for every private, anonymous, writable mapping of at
// least kHugePageMinMapping bytes and every piece of the data break (the
// heaps and large arrays; thread stacks and small mappings stay as they
// are). Advising a mapping again costs one system call. With
// collapse, the pages already there are moved into huge pages now, a copy
// of all of them that takes seconds at a million accounts: THugePageMover
// does that on a thread of its own. A set stop ends the collapse early.
// Mappings are found through /proc/self/maps, which walks no page table.
// Best effort: a kernel without transparent huge pages changes nothing.
THugePageAdvice AdviseHugePages(bool collapse, const std::atomic<bool>* stop = nullptr);

// Moves the memory present now into huge pages in the background, while
// the owner goes on using it (the kernel copies each 2 MiB under its own
// locks). The destructor stops it between two steps and waits.
class THugePageMover {
 public:
  THugePageMover() = default;
  ~THugePageMover();
  THugePageMover(const THugePageMover&) = delete;
  THugePageMover& operator=(const THugePageMover&) = delete;

  // Advises the mappings at once and starts the move; a move still running
  // is finished first.
  void Start();

 private:
  void Stop();

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// 32 MiB: well above a thread stack (8 MiB) and a small arena, so that only
// memory that is mostly filled gets the larger pages.
constexpr size_t kHugePageMinMapping = size_t{32} << 20;

}  // namespace korvel
