/*
 * Queues accounts and messages until either kind reaches kMaxRecords or a posted Flush runs at the
 * end of the turn, then hands each kind to its library function in one call. Outcomes are posted
 * one per record in queue order, each carrying its own result.
 */
#include "server/u_base_batch.h"

#include <utility>

#include "core/u_wide_str.h"

namespace korvel {

void TBaseBatch::QueueAccount(const TTarvoUser& user, TAddDone done) {
  accounts_.push_back({user, std::move(done)});
  // Reaching the limit flushes at once; a Flush already posted then finds empty queues and does
  // nothing.
  if (accounts_.size() >= kMaxRecords) {
    Flush();
  } else {
    EndOfTurn();
  }
}

void TBaseBatch::QueueMessage(std::string_view account_utf8, std::string entry, uint32_t max_msgs,
                              TStoreDone done) {
  // A different cap cannot share the pending call's single max_msgs, so the earlier messages go
  // first.
  if (!messages_.empty() && max_msgs != max_msgs_) Flush();
  max_msgs_ = max_msgs;
  messages_.push_back({Utf8ToUtf16(account_utf8), std::move(entry), std::move(done)});
  if (messages_.size() >= kMaxRecords) {
    Flush();
  } else {
    EndOfTurn();
  }
}

void TBaseBatch::EndOfTurn() {
  if (flush_posted_ || post_ == nullptr) return;
  flush_posted_ = true;
  post_([this] {
    flush_posted_ = false;
    Flush();
  });
}

void TBaseBatch::Flush() {
  // Taken out first: an outcome may queue again, and must find an empty
  // queue of its own.
  std::vector<TAccount> accounts = std::move(accounts_);
  std::vector<TMessage> messages = std::move(messages_);
  accounts_.clear();
  messages_.clear();
  if (!accounts.empty()) FlushAccounts(accounts);
  if (!messages.empty()) FlushMessages(messages);
}

void TBaseBatch::FlushAccounts(std::vector<TAccount>& batch) {
  std::vector<TTarvoUser> users;
  users.reserve(batch.size());
  for (TAccount& a : batch) users.push_back(std::move(a.user));
  std::vector<uint16_t> results(batch.size(), 3);
  add_(users.data(), static_cast<uint32_t>(users.size()), results.data());
  // Detached: the records are written, but the moved-out callbacks are dropped without being
  // called.
  if (post_ == nullptr) return;
  for (size_t i = 0; i < batch.size(); ++i) {
    post_([done = std::move(batch[i].done), res = results[i]] { done(res); });
  }
}

void TBaseBatch::FlushMessages(std::vector<TMessage>& batch) {
  std::vector<KrvOfflineEntry> entries;
  entries.reserve(batch.size());
  for (const TMessage& m : batch) {
    // The entries point into batch's strings, which stay alive until store_ returns.
    entries.push_back({m.account.c_str(), m.entry.data(), static_cast<uint32_t>(m.entry.size())});
  }
  std::vector<uint16_t> results(batch.size(), 3);
  std::vector<uint32_t> counts(batch.size(), 0);
  store_(entries.data(), static_cast<uint32_t>(entries.size()), max_msgs_, results.data(),
         counts.data());
  if (post_ == nullptr) return;
  for (size_t i = 0; i < batch.size(); ++i) {
    // A message queued without a callback gets no posted outcome.
    if (!batch[i].done) continue;
    post_([done = std::move(batch[i].done), res = results[i], n = counts[i]] { done(res, n); });
  }
}

}  // namespace korvel
