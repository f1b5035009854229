/*
 * Writes queued account records to krv_accounts from a background thread. Queue replaces a row's
 * pending record under mu_; Run wakes every kFlushEvery or on stop and calls Flush, which swaps
 * the queue out under mu_ and writes the batch while holding flight_mu_. Forget takes flight_mu_
 * then mu_, the same order as Flush, so it waits out a batch in flight.
 */
#include "userbase_pg/u_pg_login_writer.h"

#include <utility>

namespace korvel {

TPgLoginWriter::TPgLoginWriter(std::string conninfo, std::string password, uint32_t timeout_ms) {
  conn_.Configure(std::move(conninfo), std::move(password), timeout_ms);
  // The thread starts last, once conn_ is configured, because Run uses it at once.
  thread_ = std::thread([this] { Run(); });
}

TPgLoginWriter::~TPgLoginWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  // Run finishes its final Flush before join returns.
  thread_.join();
}

void TPgLoginWriter::Queue(int64_t row, std::string record) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_[row] = std::move(record);
}

void TPgLoginWriter::Forget(int64_t row) {
  std::lock_guard<std::mutex> flight(flight_mu_);
  std::lock_guard<std::mutex> lock(mu_);
  queue_.erase(row);
}

size_t TPgLoginWriter::pending() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void TPgLoginWriter::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    // The predicate lets stop_ end the wait early; otherwise the loop flushes once per period.
    cv_.wait_for(lock, kFlushEvery, [this] { return stop_; });
    lock.unlock();
    Flush();
    lock.lock();
  }
  // The last batch at a clean stop: one more try, bounded by the
  // connection and statement timeouts.
  lock.unlock();
  Flush();
}

void TPgLoginWriter::Flush() {
  std::lock_guard<std::mutex> flight(flight_mu_);
  std::unordered_map<int64_t, std::string> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the swap holds mu_, so Queue never waits on the database.
    batch.swap(queue_);
  }
  if (batch.empty()) return;
  bool ok = conn_.Command("BEGIN");
  // Stops at the first failed update; the rest of the batch is kept for retry.
  for (auto it = batch.begin(); ok && it != batch.end(); ++it) {
    ok = conn_.Exec("UPDATE krv_accounts SET rec = $2 WHERE row = $1::int8",
                    TPgParams().Int(it->first).Bytes(it->second))
             .ok();
  }
  ok = ok && conn_.Command("COMMIT");
  if (ok) return;
  if (conn_.connected()) conn_.Command("ROLLBACK");
  // Kept for the next round, unless a newer record came meanwhile.
  std::lock_guard<std::mutex> lock(mu_);
  // try_emplace leaves in place any newer record queued while this batch was in flight.
  for (auto& [row, rec] : batch) queue_.try_emplace(row, std::move(rec));
}

}  // namespace korvel
