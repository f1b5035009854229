/*
 * Holds the records waiting to be written. Push refuses at capacity, TakeAll empties the queue,
 * and PutBack puts a failed batch back ahead of newer records.
 */
#include "archive_queue.h"

#include <iterator>
#include <utility>

namespace korvel::archive {

bool TArchiveQueue::Push(TArchiveRecord record) {
  if (items_.size() >= capacity_) {
    ++dropped_;
    return false;
  }
  items_.push_back(std::move(record));
  return true;
}

std::vector<TArchiveRecord> TArchiveQueue::TakeAll() {
  std::vector<TArchiveRecord> out;
  out.swap(items_);
  return out;
}

void TArchiveQueue::PutBack(std::vector<TArchiveRecord> batch) {
  batch.insert(batch.end(), std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  // Cutting the tail drops the newest records. For example, capacity 3 with a returned batch of 2
  // and 2 queued keeps the batch and the older queued record.
  if (batch.size() > capacity_) {
    dropped_ += batch.size() - capacity_;
    batch.resize(capacity_);
  }
  items_ = std::move(batch);
}

}  // namespace korvel::archive
