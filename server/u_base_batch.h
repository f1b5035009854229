// TBaseBatch: registrations and stored messages that arrive within one turn
// of the server's event loop, handed to the user base library together at
// the end of the turn. A library whose every change costs a durable commit
// (the PostgreSQL one) then confirms them all with one commit instead of
// one each; each record still gets its own outcome, and only after the
// commit. The outcomes are posted to the event loop, never run inside the
// call that flushed, so a flush forced by another library call cannot
// re-enter the code that made it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/u_base_api.h"
#include "core/u_base_types.h"

namespace korvel {

class TBaseBatch {
 public:
  using TAddDone = std::function<void(uint16_t res)>;
  // res as StoreOfflineMsgs answers; count: the record's entries after it.
  using TStoreDone = std::function<void(uint16_t res, uint32_t count)>;
  // Runs a function after the handlers that are ready now.
  using TPost = std::function<void(std::function<void()>)>;
  // More records than this in one turn are flushed in several commits, so
  // that one statement stays small.
  static constexpr size_t kMaxRecords = 1000;

  TBaseBatch(decltype(&::AddAccounts) add, decltype(&::StoreOfflineMsgs) store)
      : add_(add), store_(store) {}
  TBaseBatch(const TBaseBatch&) = delete;
  TBaseBatch& operator=(const TBaseBatch&) = delete;

  void SetPost(TPost post) { post_ = std::move(post); }
  // Whether the library takes the kind together and there is a loop to
  // end the turn with; otherwise the caller makes the single call.
  bool TakesAccounts() const { return add_ != nullptr && post_ != nullptr; }
  bool TakesMessages() const { return store_ != nullptr && post_ != nullptr; }

  void QueueAccount(const TTarvoUser& user, TAddDone done);
  // All the entries of one flush share one max_msgs (the server's cap).
  void QueueMessage(std::string_view account_utf8, std::string entry, uint32_t max_msgs,
                    TStoreDone done);
  // Hands everything queued to the library now.
  void Flush();
  bool empty() const { return accounts_.empty() && messages_.empty(); }
  // The host is going away: what is queued is still written, but nobody
  // is told (the loop will not run the outcomes).
  void Detach() { post_ = nullptr; }

 private:
  struct TAccount {
    TTarvoUser user;
    TAddDone done;
  };
  struct TMessage {
    std::u16string account;
    std::string entry;
    TStoreDone done;
  };
  // Posts one Flush behind the handlers that are ready now.
  void EndOfTurn();
  void FlushAccounts(std::vector<TAccount>& batch);
  void FlushMessages(std::vector<TMessage>& batch);

  decltype(&::AddAccounts) add_;
  decltype(&::StoreOfflineMsgs) store_;
  TPost post_;
  std::vector<TAccount> accounts_;
  std::vector<TMessage> messages_;
  uint32_t max_msgs_ = 0;
  bool flush_posted_ = false;
};

}  // namespace korvel
