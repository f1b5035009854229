// Drives the store from the plugin's periodic call: each Tick writes what
// was queued since the last one in one transaction, and a retention pass
// that starts at most once a minute removes expired rows a small batch per
// Tick. A database that cannot be opened is retried once a minute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "archive_queue.h"
#include "archive_store.h"

namespace korvel::archive {

struct TArchiveWriterOptions {
  std::string path;
  uint32_t retention_days = 0;  // 0 = keep forever
  size_t queue_capacity = 100000;
  int64_t retention_batch = 2000;  // rows per Tick during a pass
  int64_t retry_seconds = 60;      // between retention passes and open attempts
};

class TArchiveWriter {
 public:
  // Receives the lines worth an administrator's attention.
  using TLogFn = std::function<void(const std::string&)>;

  TArchiveWriter(TArchiveWriterOptions options, TLogFn log);

  // Queues a copy; false when the queue was full and it was dropped.
  bool Add(TArchiveRecord record) { return queue_.Push(std::move(record)); }
  // now: Unix seconds.
  void Tick(int64_t now);
  // Writes what is queued (at the end of the run).
  void Flush(int64_t now) { Tick(now); }

  bool Opened() const { return store_.IsOpen(); }
  size_t Queued() const { return queue_.Size(); }
  uint64_t Written() const { return written_; }
  uint64_t Dropped() const { return queue_.Dropped(); }
  uint64_t Expired() const { return expired_; }

 private:
  void TryOpen(int64_t now);
  void WriteQueued();
  void Retain(int64_t now);
  void ReportDrops(int64_t now);

  TArchiveWriterOptions options_;
  TLogFn log_;
  TArchiveStore store_;
  TArchiveQueue queue_;
  int64_t next_open_ = 0;
  int64_t next_pass_ = 0;
  bool pass_running_ = false;
  bool write_failing_ = false;
  uint64_t written_ = 0;
  uint64_t expired_ = 0;
  uint64_t drops_reported_ = 0;
  int64_t next_drop_report_ = 0;
};

}  // namespace korvel::archive
