// The message scenarios of korvel-load.
//
//   korvel-load messages --connections 200 --port N --opt rates=0,100000
//       logs every user in, gives each user contacts among the others of
//       its worker (added to its server-side list unless store=0) and the
//       capability to receive type-1 messages, then runs one step per
//       rate: every user sends messages to random contacts of its own.
//       Every receipt is checked (nothing lost, nothing duplicated, each
//       sender's order kept, delivered to the right account) and timed.
//   korvel-load offline --connections 10005 --port N --opt senders=5
//       logs every user in once (so each has a stored contact list), logs
//       the recipients off, has the senders store 50 messages for each of
//       them in rounds, logs the recipients in again and fetches: every
//       message must come exactly once and in the order sent.
//
// Options (--opt KEY=VALUE):
//   messages: rates=0,50000   messages per second, all workers together, one
//                             step each; 0 = as fast as the server takes
//                             them, with window messages in flight per worker
//             seconds=5 contacts=10 window=4000 size=24 (data bytes, >= 20)
//             store=1 seed=1 drain=10 (seconds to wait for the last receipts)
//             quantum=50 (microseconds: at a set rate, the shortest pause
//             between two turns of sending)
//             slow=MS (print each delivery at least MS late to stderr with
//             its wall-clock receipt time, at most 2000 per worker)
//   offline:  senders=5 (per worker) rounds=50 settle=2 (seconds between
//             the recipients' log-off and the first message)
//             order=sender (several nodes: check each sender's order only;
//             the default, all, wants the rounds in the order sent)
//   both:     register=1 (create the accounts first)
//             server-pid=PID[,PID...] (the server's CPU use during each step;
//             several nodes' added up)
//
// Messages to a target are limited by the server's anti-flood table (12
// per 10 seconds and sender); the messages scenario is meant for a server
// with DisableAntiFlood=1. The offline scenario stays within the limit:
// each recipient gets at most rounds/senders messages from each sender.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/load/load_presence.h"
#include "tools/load/load_worker.h"

namespace korvel {

int RunMessagesLoad(const TScenarioRun& run);
int RunOfflineLoad(const TScenarioRun& run);
std::unique_ptr<TLoadScenario> MakeMessagesScenario();
std::unique_ptr<TLoadScenario> MakeOfflineScenario();

// Delivery delays in buckets of about 3 % width (32 per power of two of
// nanoseconds), so workers can send their counts in one line and the
// coordinator can merge them without losing the tail.
class TDelayHistogram {
 public:
  void Add(int64_t ns);
  void Clear() { counts_.fill(0); }
  uint64_t Count() const;
  // The delay below which the fraction q of the samples lie (the upper
  // edge of its bucket); 0 without samples.
  int64_t Quantile(double q) const;
  int64_t Max() const;
  // "index:count,..." for the buckets in use; Merge adds such a text.
  std::string Encode() const;
  bool Merge(std::string_view text);

  static constexpr int kSubBits = 5;
  static constexpr int kBuckets = (64 - kSubBits + 1) << kSubBits;
  static int BucketOf(uint64_t ns);
  static uint64_t UpperEdge(int bucket);

 private:
  std::array<uint64_t, kBuckets> counts_{};
};

}  // namespace korvel
