// The messages the plugin received and has not written yet. Bounded, so a
// database that stalls or fails cannot make the host's memory grow without
// limit: past the bound new messages are dropped and counted.
// Used on the host's one thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive_record.h"

namespace korvel::archive {

class TArchiveQueue {
 public:
  explicit TArchiveQueue(size_t capacity) : capacity_(capacity) {}

  // False (and the record dropped) when the queue is full.
  bool Push(TArchiveRecord record);
  // Everything queued, oldest first; the queue is then empty.
  std::vector<TArchiveRecord> TakeAll();
  // Puts back a batch that could not be written, in front of what came
  // since; what no longer fits is dropped (the newest first).
  void PutBack(std::vector<TArchiveRecord> batch);

  size_t Size() const { return items_.size(); }
  size_t Capacity() const { return capacity_; }
  // Dropped since the start, for the log.
  uint64_t Dropped() const { return dropped_; }

 private:
  size_t capacity_;
  std::vector<TArchiveRecord> items_;
  uint64_t dropped_ = 0;
};

}  // namespace korvel::archive
