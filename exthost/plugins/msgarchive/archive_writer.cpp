/*
 * Runs the archive from periodic Ticks. Each Tick opens the store if needed, writes everything
 * queued as one batch, advances a retention pass and reports queue drops. All of this is throttled
 * by times the writer keeps. Write failures are logged once when they begin and once when writes
 * work again.
 */
#include "archive_writer.h"

#include <utility>

namespace korvel::archive {

TArchiveWriter::TArchiveWriter(TArchiveWriterOptions options, TLogFn log)
    : options_(std::move(options)), log_(std::move(log)), queue_(options_.queue_capacity) {}

void TArchiveWriter::Tick(int64_t now) {
  if (!store_.IsOpen()) TryOpen(now);
  if (store_.IsOpen()) {
    WriteQueued();
    Retain(now);
  }
  ReportDrops(now);
}

void TArchiveWriter::TryOpen(int64_t now) {
  if (now < next_open_) return;
  // The next attempt is scheduled before trying, so a failing open is retried only every
  // retry_seconds.
  next_open_ = now + options_.retry_seconds;
  if (store_.Open(options_.path)) {
    log_("archive open: " + options_.path);
  } else {
    log_("cannot open the archive " + options_.path + ": " + store_.Error());
  }
}

void TArchiveWriter::WriteQueued() {
  if (queue_.Size() == 0) return;
  std::vector<TArchiveRecord> batch = queue_.TakeAll();
  if (store_.Write(batch)) {
    written_ += batch.size();
    if (write_failing_) log_("archive writes work again");
    write_failing_ = false;
    return;
  }
  // Keep the batch for the next Tick; the queue's bound limits what waits.
  if (!write_failing_) log_("cannot write to the archive: " + store_.Error());
  write_failing_ = true;
  // The batch goes back to the queue for the next Tick.
  queue_.PutBack(std::move(batch));
}

void TArchiveWriter::Retain(int64_t now) {
  if (options_.retention_days == 0) return;
  if (!pass_running_) {
    if (now < next_pass_) return;
    pass_running_ = true;
    // A new pass starts at most every retry_seconds, while a running pass deletes another batch on
    // every Tick.
    next_pass_ = now + options_.retry_seconds;
  }
  // Retention of 30 days gives a cutoff of now minus 2592000 seconds.
  const int64_t cutoff = now - static_cast<int64_t>(options_.retention_days) * 86400;
  const int64_t n = store_.DeleteOlderThan(cutoff, options_.retention_batch);
  if (n < 0) {
    log_("cannot remove expired messages: " + store_.Error());
    pass_running_ = false;
    return;
  }
  expired_ += static_cast<uint64_t>(n);
  // A batch shorter than retention_batch means no expired rows remain, which ends the pass.
  if (n < options_.retention_batch) pass_running_ = false;
}

void TArchiveWriter::ReportDrops(int64_t now) {
  const uint64_t dropped = queue_.Dropped();
  // Only drops not yet reported are logged, at most once every 10 seconds.
  if (dropped == drops_reported_ || now < next_drop_report_) return;
  log_(std::to_string(dropped - drops_reported_) + " messages not archived: queue full (" +
       std::to_string(dropped) + " since start)");
  drops_reported_ = dropped;
  next_drop_report_ = now + 10;
}

}  // namespace korvel::archive
