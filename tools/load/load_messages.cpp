/*
 * Message load scenarios: worker-side scenarios that act on text commands from the coordinator and
 * answer with key=value lines, plus the coordinator runs that broadcast those commands, sum the
 * answers and print the results. The messages scenario (msetup, then mrun) makes the logged-in
 * connections of a worker into users with random contacts, then sends them stamped messages at a
 * fixed rate or under a window of unanswered messages, and checks every delivery's sender, pair
 * and sequence. The offline scenario (oprepare, ologoff, osend, a new login, ofetch) logs
 * recipients off, has senders store rounds of messages for them, and then checks the fetched
 * offline messages and their order. Delays travel from the workers to the coordinator as the text
 * form of TDelayHistogram, which the coordinator merges before reading quantiles.
 */
#include "tools/load/load_messages.h"

#include "tools/load/load_presence.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/contacts/u_tarvo_cl_rules.h"
#include "tools/load/load_options.h"

namespace korvel {

namespace {

constexpr int64_t kMsNs = 1000000;
constexpr int64_t kSecondNs = 1000000000;
// Data of a load message: sender, contact index, pair sequence, send time.
constexpr size_t kStampLen = 20;
// At most this many messages leave per turn of a worker's loop, so the
// receipts keep being read while a worker catches up.
constexpr uint32_t kMaxPerTurn = 4096;
// Base request id of the offline rounds' pings: round r pings with this plus r, so a pong can be
// matched to the round under way.
constexpr uint32_t kPongMarker = 0x4F000000;
// The capability word put into the client info of every user in msetup.
constexpr uint16_t kCapMsgType1 = 1;

// ---- options and answers ------------------------------------------------------------

std::vector<uint64_t> ParseList(const std::string& text) {
  // Comma-separated decimals, at most 64 of them; empty fields are skipped and a non-number reads
  // as 0, so "0,,500" gives {0, 500} and "5," gives {5}; an empty text gives an empty list.
  std::vector<uint64_t> out;
  size_t pos = 0;
  while (pos <= text.size() && out.size() < 64) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.push_back(std::strtoull(text.substr(pos, end - pos).c_str(), nullptr, 10));
    pos = end + 1;
  }
  return out;
}

// key=value pairs of a command line after its first word.
uint64_t Arg(std::string_view line, std::string_view key, uint64_t def) {
  // A key counts only at the start of the line or after a space and only when '=' follows, so
  // "rate" does not match inside "xrate=1". The value runs to the next space or the line's end;
  // for "mrun rate=500 seconds=5" the key "rate" gives 500, a missing key gives def, and a
  // non-number gives 0.
  size_t pos = 0;
  while ((pos = line.find(key, pos)) != std::string_view::npos) {
    const bool starts = pos == 0 || line[pos - 1] == ' ';
    const size_t after = pos + key.size();
    if (starts && after < line.size() && line[after] == '=') {
      return std::strtoull(std::string(line.substr(after + 1, line.find(' ', after) - after - 1)).c_str(),
                           nullptr, 10);
    }
    pos = after;
  }
  return def;
}

// The command word: everything before the first space, or the whole line when there is no space.
std::string Word(std::string_view line) { return std::string(line.substr(0, line.find(' '))); }


// The span from the earliest "start" to the latest value of end_key.
double SpanSeconds(const std::vector<std::optional<TWorkerReply>>& answers, const std::string& end_key) {
  // Answers that are absent or lack either key are skipped; with none left, or an end not after
  // the start, the span is 0. One slow worker therefore stretches the span of all.
  int64_t start = INT64_MAX, end = INT64_MIN;
  for (const auto& a : answers) {
    if (!a || !a->values.count("start") || !a->values.count(end_key)) continue;
    start = std::min<int64_t>(start, std::strtoll(a->values.at("start").c_str(), nullptr, 10));
    end = std::max<int64_t>(end, std::strtoll(a->values.at(end_key).c_str(), nullptr, 10));
  }
  return end > start ? static_cast<double>(end - start) / kSecondNs : 0;
}

int64_t CpuNs() {
  // User plus system CPU of this process in nanoseconds; callers use only differences between two
  // readings.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (int64_t{ru.ru_utime.tv_sec} + ru.ru_stime.tv_sec) * kSecondNs +
         (int64_t{ru.ru_utime.tv_usec} + ru.ru_stime.tv_usec) * 1000;
}


// Standard phases, run from the scenario's own runner.
bool RunPhase(const TScenarioRun& run, const char* phase, const char* unit) {
  // The phase name itself is the command sent to every worker. The rate is ok over the span, e.g.
  // 1000 logins in 2.5 s print as 400 logins per second. The run counts as passed only when every
  // worker answered and no attempt failed.
  const auto answers = run.broadcast(phase);
  const uint64_t ok = Sum(answers, "ok"), failed = Sum(answers, "failed");
  const double secs = SpanSeconds(answers, "end");
  std::printf("%s: %" PRIu64 " ok, %" PRIu64 " failed, %.3f s, %.0f %s per second\n", phase, ok, failed, secs,
              secs > 0 ? static_cast<double>(ok) / secs : 0.0, unit);
  for (const auto& a : answers) {
    if (!a) continue;
    for (const auto& [k, v] : a->values) {
      // Every answer key of the form "cause.X" is printed as X with its count; the +6 skips the
      // "cause." prefix.
      if (k.rfind("cause.", 0) == 0) std::printf("%s failure: %s=%s\n", phase, k.c_str() + 6, v.c_str());
    }
  }
  const bool complete = AllAnswered(answers, phase);
  if (!complete) std::printf("%s: a worker did not answer\n", phase);
  return complete && failed == 0;
}

// ---- wire helpers ---------------------------------------------------------------------

void PutU16(std::string& out, uint16_t v) {
  // The Put helpers append big-endian integers of 2, 4 and 8 bytes to out.
  char b[2];
  StoreU16BE(b, v);
  out.append(b, 2);
}
void PutU32(std::string& out, uint32_t v) {
  char b[4];
  StoreU32BE(b, v);
  out.append(b, 4);
}
void PutU64(std::string& out, uint64_t v) {
  char b[8];
  StoreU64BE(b, v);
  out.append(b, 8);
}
// A WTLD item header: the type and the value's length as two 32-bit big-endian words, 8 bytes that
// the caller follows with the value itself; a length above 32 bits would be cut.
void PutWtldHeader(std::string& out, uint32_t type, size_t len) {
  PutU32(out, type);
  PutU32(out, static_cast<uint32_t>(len));
}

// The fields of a delivered or stored message the scenarios look at.
struct TMsgFields {
  // Views into the BEX data they were read from; they stay valid only while that data does.
  std::string_view sender;
  std::string_view data;
  uint32_t id = 0;
  bool stored_mark = false;
};

TMsgFields ReadMsg(std::string_view data) {
  // At most 16 items are read, so a longer message loses the rest. A later item of a type already
  // seen overwrites the earlier one, an id of any length but 4 bytes leaves 0, item 7 marks the
  // message as stored whatever its value, and other types are ignored.
  TMsgFields f;
  TWtldCursor cur(data);
  TWtldItem item;
  for (int i = 0; i < 16 && cur.Next(item); ++i) {
    switch (item.type) {
      case 0x0001: f.sender = item.value; break;
      case 0x0002: if (item.value.size() == 4) f.id = LoadU32BE(item.value.data()); break;
      case 0x0004: f.data = item.value; break;
      case 0x0007: f.stored_mark = true; break;
      default: break;
    }
  }
  return f;
}

}  // namespace

// ---- TDelayHistogram ------------------------------------------------------------------

int TDelayHistogram::BucketOf(uint64_t ns) {
  // Log-linear buckets: values below 2^kSubBits get one bucket each, and every higher power of two
  // is split into 2^kSubBits equal buckets by the bits right below the top bit. If kSubBits were
  // 2, ns = 13 (1101b) would give e = 3, m = (13 >> 1) & 3 = 2 and bucket (2 << 2) + 2 = 10. The
  // first bucket past the linear part, ns = 2^kSubBits, gets bucket 2^kSubBits, so the numbering
  // has no gap.
  constexpr uint64_t kSub = uint64_t{1} << kSubBits;
  if (ns < kSub) return static_cast<int>(ns);
  const int e = 63 - __builtin_clzll(ns);
  const uint64_t m = (ns >> (e - kSubBits)) & (kSub - 1);
  return ((e - kSubBits + 1) << kSubBits) + static_cast<int>(m);
}

// The inverse of BucketOf: the largest ns that falls into the bucket. With kSubBits 2, bucket 10
// gives e = 3, m = 2 and shift 1, so (6 << 1) + 1 = 13, and the bucket covers 12 and 13. Quantiles
// report this edge, so they err upward by less than one bucket.
uint64_t TDelayHistogram::UpperEdge(int bucket) {
  constexpr int kSub = 1 << kSubBits;
  if (bucket < kSub) return static_cast<uint64_t>(bucket);
  const int e = (bucket >> kSubBits) + kSubBits - 1;
  const uint64_t m = static_cast<uint64_t>(bucket & (kSub - 1));
  const int shift = e - kSubBits;
  return ((kSub + m) << shift) + ((uint64_t{1} << shift) - 1);
}

// A negative delay is counted as 0.
void TDelayHistogram::Add(int64_t ns) { ++counts_[BucketOf(ns < 0 ? 0 : static_cast<uint64_t>(ns))]; }

uint64_t TDelayHistogram::Count() const {
  uint64_t n = 0;
  for (uint64_t c : counts_) n += c;
  return n;
}

// The rank is q·total rounded up and at least 1: total 7 with q 0.5 gives rank 4, the fourth
// smallest sample, reported as its bucket's upper edge. Max() covers a rank beyond the total, as
// with q above 1.
int64_t TDelayHistogram::Quantile(double q) const {
  const uint64_t total = Count();
  if (total == 0) return 0;
  const uint64_t rank = std::max<uint64_t>(1, static_cast<uint64_t>(q * static_cast<double>(total) + 0.999999));
  uint64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += counts_[b];
    if (seen >= rank) return static_cast<int64_t>(UpperEdge(b));
  }
  return Max();
}

// The upper edge of the highest non-empty bucket; 0 when nothing was counted.
int64_t TDelayHistogram::Max() const {
  for (int b = kBuckets - 1; b >= 0; --b) {
    if (counts_[b] != 0) return static_cast<int64_t>(UpperEdge(b));
  }
  return 0;
}

// Only non-empty buckets are written, as "bucket:count" joined by commas, e.g. "5:3,40:1"; an
// empty histogram gives "-", so the value is never empty.
std::string TDelayHistogram::Encode() const {
  std::string out;
  for (int b = 0; b < kBuckets; ++b) {
    if (counts_[b] == 0) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(b) + ":" + std::to_string(counts_[b]);
  }
  return out.empty() ? "-" : out;
}

// Adds the counts of an Encode() text to this histogram. It returns false at the first item
// without ':' or with a bucket out of range, and the items before it stay added.
bool TDelayHistogram::Merge(std::string_view text) {
  if (text == "-") return true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string item(text.substr(pos, end - pos));
    char* rest = nullptr;
    const unsigned long b = std::strtoul(item.c_str(), &rest, 10);
    if (rest == nullptr || *rest != ':' || b >= static_cast<unsigned long>(kBuckets)) return false;
    counts_[b] += std::strtoull(rest + 1, nullptr, 10);
    pos = end + 1;
  }
  return true;
}

namespace {

// ---- messages: worker side ------------------------------------------------------------

class TMessagesScenario : public TLoadScenario {
 public:
  // False leaves the line unhandled by this scenario.
  bool OnCommand(TLoadWorker& w, std::string_view line) override {
    const std::string word = Word(line);
    if (word == "msetup") {
      Setup(w, line);
    } else if (word == "mrun") {
      Run(w, line);
    } else {
      return false;
    }
    return true;
  }

  // Deliveries go to Receipt in every state, and Receipt drops those outside the run. During
  // setup, every own-info reply and every contact add reply settles one pending request. The add
  // reply's first item, when it is a 2-byte code, decides between added (0), existed (5) and
  // failed; a missing or malformed item reads as 0xFFFF and counts as failed.
  void OnBex(TLoadWorker& w, TLoadConnection& c, const TBexView& bex) override {
    if (bex.type == kBexMessages && bex.subtype == kMsgDeliver) {
      Receipt(w, c, bex);
    } else if (state_ == TState::kSetup) {
      if (bex.type == kBexPresence && bex.subtype == kPresOwnInfo) {
        --pending_;
      } else if (bex.type == kBexContactList && bex.subtype == kClAddReply) {
        --pending_;
        TWtldCursor cur(bex.data);
        TWtldItem item;
        // 5: a like item exists, from an earlier run with the same seed.
        const uint16_t code = cur.Next(item) && item.type == 0x0001 && item.value.size() == 2
                                  ? LoadU16BE(item.value.data())
                                  : 0xFFFF;
        if (code == 0) {
          ++added_;
        } else if (code == 5) {
          ++existed_;
        } else {
          ++setup_failed_;
        }
      }
    }
  }

  // Setup ends when every request has been answered or at its deadline, and requests still pending
  // count as failed: one failed reply with 3 unanswered gives failed=4. A run moves to drain at
  // run_end and records when sending stopped. Drain ends once receipts catch up with sends or
  // drain_ns_ has passed.
  void OnTick(TLoadWorker& w, int64_t now) override {
    switch (state_) {
      case TState::kIdle:
        return;
      case TState::kSetup:
        if (pending_ <= 0 || now >= setup_deadline_) {
          state_ = TState::kIdle;
          w.Answer("msetup ok=" + std::to_string(users_.size()) + " failed=" +
                   std::to_string(setup_failed_ + (pending_ > 0 ? pending_ : 0)) + " added=" +
                   std::to_string(added_) + " existed=" + std::to_string(existed_) + " contacts=" + std::to_string(k_) + " start=" +
                   std::to_string(setup_start_) + " end=" + std::to_string(now));
        }
        return;
      case TState::kRun:
        if (now >= run_end_) {
          state_ = TState::kDrain;
          send_end_ = now;
          return;
        }
        SendDue(w, now);
        return;
      case TState::kDrain:
        if (received_ >= sent_ || now >= send_end_ + drain_ns_) Finish(w, now);
        return;
    }
  }

  // With a rate, the next wake-up is the moment the next message is due, but at least one quantum
  // from now and at most run_end. With rate 1000/s and 10 sent, the message is due 11 ms after the
  // start; at 10.99 ms with a 50 µs quantum, the wake-up comes at 11.04 ms. Window mode, setup and
  // drain wake every millisecond.
  int64_t NextTurnNs(int64_t now) const override {
    switch (state_) {
      case TState::kIdle:
        return INT64_MAX;
      case TState::kRun:
        if (rate_ != 0) {
          // The next message's moment, but not more often than the quantum:
          // a few messages per turn cost far fewer wake-ups than one each.
          const int64_t due = run_start_ + static_cast<int64_t>(static_cast<double>(sent_ + 1) * 1e9 /
                                                                static_cast<double>(rate_));
          return std::min(run_end_, std::max(due, now + quantum_ns_));
        }
        return now + kMsNs;
      default:
        return now + kMsNs;
    }
  }

 private:
  enum class TState { kIdle, kSetup, kRun, kDrain };

  // A user index to the worker's connection slot.
  uint32_t SlotOf(uint32_t user) const { return users_[user]; }

  // The users are the logged-in slots in slot order, and k is the contacts option capped at n - 1
  // (0 below two users). The do-while then always finds k distinct other users. The seed mixes the
  // seed option with the worker's first account name, so workers get different graphs while a
  // rerun with the same seed builds the same one, and its adds answer "exists". Sequences start at
  // 0 so the first sent is 1, which recv_next_ expects. With store, pending is n·(k + 1), e.g.
  // 1100 for 100 users with 10 contacts; without it, n.
  void Setup(TLoadWorker& w, std::string_view line) {
    users_.clear();
    user_of_slot_.assign(w.Count(), UINT32_MAX);
    for (uint32_t slot = 0; slot < w.Count(); ++slot) {
      if (w.Connection(slot).step != TLoadStep::kLoggedIn) continue;
      user_of_slot_[slot] = static_cast<uint32_t>(users_.size());
      users_.push_back(slot);
    }
    const uint32_t n = static_cast<uint32_t>(users_.size());
    k_ = n < 2 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(Arg(line, "contacts", 10)), n - 1);
    const bool store = Arg(line, "store", 1) != 0;
    std::mt19937_64 rng(Arg(line, "seed", 1) * 1000003 + (n ? std::hash<std::string>{}(w.Account(0).name) : 0));
    contacts_.assign(size_t{n} * k_, 0);
    send_seq_.assign(size_t{n} * k_, 0);
    recv_next_.assign(size_t{n} * k_, 1);
    for (uint32_t u = 0; u < n; ++u) {
      uint32_t* mine = &contacts_[size_t{u} * k_];
      for (uint32_t j = 0; j < k_; ++j) {
        uint32_t t;
        do {
          t = static_cast<uint32_t>(rng() % n);
        } while (t == u || std::find(mine, mine + j, t) != mine + j);
        mine[j] = t;
      }
    }
    setup_start_ = TLoadWorker::NowNs();
    setup_deadline_ = std::min(w.Settings().deadline_ns, setup_start_ + 120 * kSecondNs);
    pending_ = 0;
    added_ = 0;
    existed_ = 0;
    setup_failed_ = 0;
    state_ = TState::kSetup;
    // Each user takes type-1 messages and lists its contacts; the requests
    // of one user leave in one write.
    const std::string caps = WordToBytes(kCapMsgType1);
    // One client info, built once and sent by every user.
    std::string info = MakeWtld(0x0001, caps);
    AppendWtld(info, 0x0002, WordToBytes(1));
    AppendWtld(info, 0x0003, "korvel-load");
    AppendWtld(info, 0x0004, std::string(8, '\0'));
    for (uint32_t u = 0; u < n; ++u) {
      TLoadConnection& c = w.Connection(SlotOf(u));
      if (store) {
        for (uint32_t j = 0; j < k_; ++j) {
          const std::string& name = w.Account(SlotOf(contacts_[size_t{u} * k_ + j])).name;
          std::string props = MakeStld(0x0002, name) + MakeStld(0x0003, name) + MakeStld(0x0004, std::string(1, '\0')) +
                              MakeStld(0x0005, {});
          std::string add = MakeWtld(0x0001, WordToBytes(kItemContact));
          AppendWtld(add, 0x0002, DWordToBytes(0));
          AppendWtld(add, 0x0003, props);
          // The add requests carry request ids 10 + j and are only queued here; the client info
          // Send below follows them in the same write.
          c.framer.Queue(kBexContactList, kClAddItem, false, 10 + j, add);
          ++pending_;
        }
      }
      ++pending_;
      w.Send(c, kBexPresence, kPresSetClientInfo, 2, info);
    }
  }

  // A run needs users with contacts. The size is at least the 20-byte stamp, the quantum is given
  // in µs, slow in ms and drain in s. run_end is capped so the drain plus one second still fits
  // before the whole run's deadline: with the deadline 12 s away and drain 10, sending stops after
  // 1 s even with seconds=5. The wall-clock offset converts monotonic times for the slow lines.
  // The first batch leaves at once.
  void Run(TLoadWorker& w, std::string_view line) {
    if (users_.empty() || k_ == 0) {
      w.Answer("mrun sent=0 received=0 error=no_users");
      return;
    }
    rate_ = Arg(line, "rate", 0);
    window_ = std::max<uint64_t>(1, Arg(line, "window", 4000));
    size_ = std::max<uint64_t>(kStampLen, Arg(line, "size", 24));
    drain_ns_ = static_cast<int64_t>(Arg(line, "drain", 10)) * kSecondNs;
    quantum_ns_ = static_cast<int64_t>(Arg(line, "quantum", 50)) * 1000;
    slow_ns_ = static_cast<int64_t>(Arg(line, "slow", 0)) * 1000000;
    slow_printed_ = 0;
    const int64_t now = TLoadWorker::NowNs();
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    wall_offset_ns_ = wall.tv_sec * kSecondNs + wall.tv_nsec - now;
    run_start_ = now;
    run_end_ = std::min(w.Settings().deadline_ns - drain_ns_ - kSecondNs,
                        now + static_cast<int64_t>(Arg(line, "seconds", 5)) * kSecondNs);
    sent_ = received_ = dup_ = gap_ = misrouted_ = 0;
    last_receipt_ = now;
    hist_.Clear();
    cpu_start_ = CpuNs();
    state_ = TState::kRun;
    SendDue(w, now);
  }

  // Window mode keeps window messages unanswered: with window 4000, 10000 sent and 7000 received,
  // 3000 are in flight and 1000 are due. Rate mode aims at elapsed time × rate: rate 2000 after
  // 0.5 s targets 1000, so with 980 sent 20 are due. A turn sends at most kMaxPerTurn.
  void SendDue(TLoadWorker& w, int64_t now) {
    uint64_t due;
    if (rate_ == 0) {
      const uint64_t in_flight = sent_ - std::min(sent_, received_);
      due = in_flight < window_ ? window_ - in_flight : 0;
    } else {
      const uint64_t target = static_cast<uint64_t>(static_cast<double>(now - run_start_) * static_cast<double>(rate_) / 1e9);
      due = target > sent_ ? target - sent_ : 0;
    }
    uint32_t to_send = static_cast<uint32_t>(std::min<uint64_t>(due, kMaxPerTurn));
    if (to_send == 0) return;
    // Spread over the users in turn; one user's messages leave in one write.
    const uint32_t n = static_cast<uint32_t>(users_.size());
    // Each of n users sends base messages and the first extra ones one more, starting at rr_: n =
    // 3 and 7 due give 3, 2 and 2. With fewer due than users, only that many users send one each,
    // and rr_ moves on by that count so the next turn starts with the next user.
    const uint32_t base = to_send / n;
    const uint32_t extra = to_send % n;
    const uint32_t senders = base == 0 ? extra : n;
    for (uint32_t i = 0; i < senders; ++i) {
      const uint32_t u = (rr_ + i) % n;
      const uint32_t m = base + (i < extra ? 1 : 0);
      TLoadConnection& c = w.Connection(SlotOf(u));
      // A user that is no longer logged in sends nothing this turn; its share is not counted as
      // sent, so window or rate asks for it again on the next turn.
      if (c.step != TLoadStep::kLoggedIn) continue;
      for (uint32_t k = 0; k < m; ++k) SendOne(w, c, u, now, k + 1 == m);
    }
    rr_ = (rr_ + senders) % n;
  }

  // A random contact of the user and the pair's next sequence, which is also the request id. The
  // data starts with a 20-byte stamp (user 4 bytes, contact index 2, zero 2, sequence 4, monotonic
  // send time 8), padded with 'x' to size_. Sender and receiver are both users of this worker, so
  // the receiver reads the send time on the same clock. buf_ is reused between messages.
  void SendOne(TLoadWorker& w, TLoadConnection& c, uint32_t u, int64_t now, bool flush) {
    const uint32_t j = static_cast<uint32_t>(rng_() % k_);
    const size_t pair = size_t{u} * k_ + j;
    const uint32_t seq = ++send_seq_[pair];
    const std::string& to = w.Account(SlotOf(contacts_[pair])).name;
    std::string& b = buf_;
    b.clear();
    PutWtldHeader(b, 0x0001, to.size());
    b += to;
    PutWtldHeader(b, 0x0002, 4);
    PutU32(b, seq);
    PutWtldHeader(b, 0x0003, 4);
    PutU32(b, 1);
    PutWtldHeader(b, 0x0004, size_);
    PutU32(b, u);
    PutU16(b, static_cast<uint16_t>(j));
    PutU16(b, 0);
    PutU32(b, seq);
    PutU64(b, static_cast<uint64_t>(now));
    b.append(size_ - kStampLen, 'x');
    ++sent_;
    // Only the user's last message of the turn is sent; the earlier ones are queued and leave with
    // it.
    if (flush) {
      w.Send(c, kBexMessages, kMsgSend, seq, b);
    } else {
      c.framer.Queue(kBexMessages, kMsgSend, false, seq, b);
    }
  }

  // Receipts outside the run and the drain are not counted at all. A delivery is misrouted when
  // its data is too short for a stamp, its connection is not a user, or the stamp's user, contact
  // index, pair target or sender name does not match this receiver.
  void Receipt(TLoadWorker& w, TLoadConnection& c, const TBexView& bex) {
    if (state_ != TState::kRun && state_ != TState::kDrain) return;
    const int64_t now = TLoadWorker::NowNs();
    last_receipt_ = now;
    const TMsgFields f = ReadMsg(bex.data);
    const uint32_t me = c.account < user_of_slot_.size() ? user_of_slot_[c.account] : UINT32_MAX;
    if (f.data.size() < kStampLen || me == UINT32_MAX) {
      ++misrouted_;
      return;
    }
    const uint32_t u = LoadU32BE(f.data.data());
    const uint32_t j = LoadU16BE(f.data.data() + 4);
    const uint32_t seq = LoadU32BE(f.data.data() + 8);
    const int64_t sent_at = static_cast<int64_t>(LoadU64BE(f.data.data() + 12));
    if (u >= users_.size() || j >= k_ || contacts_[size_t{u} * k_ + j] != me ||
        f.sender != w.Account(SlotOf(u)).name) {
      ++misrouted_;
      return;
    }
    uint32_t& next = recv_next_[size_t{u} * k_ + j];
    // Per pair, a sequence below the next expected is a duplicate, and one above it adds the
    // skipped count to gap: with next 5, seq 8 adds 3 and expects 9, so a late seq 6 then counts
    // as a duplicate.
    if (seq < next) {
      ++dup_;
      return;
    }
    if (seq > next) gap_ += seq - next;  // lost or overtaken: either breaks the order
    next = seq + 1;
    ++received_;
    hist_.Add(now - sent_at);
    // The slow line prints the wall-clock receipt time as seconds.microseconds, at most
    // kMaxSlowLines per run.
    if (slow_ns_ > 0 && now - sent_at >= slow_ns_ && slow_printed_ < kMaxSlowLines) {
      // Wall-clock receipt time, so that a stall can be matched with the
      // server's log and other probes.
      ++slow_printed_;
      const int64_t wall = wall_offset_ns_ + now;
      std::fprintf(stderr, "slow: %lld.%06lld delay %.3f ms seq %u from %u\n", static_cast<long long>(wall / kSecondNs),
                   static_cast<long long>(wall % kSecondNs / 1000), static_cast<double>(now - sent_at) / 1e6, seq, u);
    }
  }

  // The answer keys are the ones RunMessagesLoad sums and spans; hist carries the delay histogram
  // in its text form.
  void Finish(TLoadWorker& w, int64_t now) {
    state_ = TState::kIdle;
    w.Answer("mrun sent=" + std::to_string(sent_) + " received=" + std::to_string(received_) +
             " dup=" + std::to_string(dup_) + " gap=" + std::to_string(gap_) + " misrouted=" +
             std::to_string(misrouted_) + " start=" + std::to_string(run_start_) + " send_end=" +
             std::to_string(send_end_) + " last=" + std::to_string(last_receipt_) + " end=" + std::to_string(now) +
             " cpu=" + std::to_string(CpuNs() - cpu_start_) + " hist=" + hist_.Encode());
  }

  TState state_ = TState::kIdle;
  std::vector<uint32_t> users_;         // slots of the logged-in users
  std::vector<uint32_t> user_of_slot_;  // slot -> user, UINT32_MAX when none
  uint32_t k_ = 0;                      // contacts per user
  std::vector<uint32_t> contacts_;      // user * k + j -> user
  std::vector<uint32_t> send_seq_;      // last sequence sent per (sender, contact)
  std::vector<uint32_t> recv_next_;     // next expected per (sender, contact)
  // A fixed seed: the order in which contacts are picked repeats from run to run.
  std::mt19937 rng_{7};
  // Scratch buffer for SendOne, reused to keep its allocation.
  std::string buf_;

  int64_t setup_start_ = 0, setup_deadline_ = 0;
  // Signed: every reply decrements it, and OnTick treats zero or below as done and counts only a
  // positive rest as failed.
  int64_t pending_ = 0;
  uint64_t added_ = 0, existed_ = 0, setup_failed_ = 0;

  uint64_t rate_ = 0, window_ = 0, size_ = kStampLen;
  int64_t quantum_ns_ = 50000;
  int64_t run_start_ = 0, run_end_ = 0, send_end_ = 0, last_receipt_ = 0, drain_ns_ = 0, cpu_start_ = 0;
  uint64_t sent_ = 0, received_ = 0, dup_ = 0, gap_ = 0, misrouted_ = 0;
  // The user the next send turn starts with; kept across turns so that no user is always first.
  uint32_t rr_ = 0;
  TDelayHistogram hist_;
  // slow=MS: every delivery at least this late is printed (bounded per run).
  static constexpr uint64_t kMaxSlowLines = 2000;
  int64_t slow_ns_ = 0, wall_offset_ns_ = 0;
  uint64_t slow_printed_ = 0;
};

// ---- offline: worker side ----------------------------------------------------------------

class TOfflineScenario : public TLoadScenario {
 public:
  // oprepare caps the senders at Count() - 1 so that at least one recipient is left; the first
  // senders_ slots send and the rest receive. ologoff counts only sockets whose shutdown
  // succeeded. osend resets the round state and sends round 0 at once.
  bool OnCommand(TLoadWorker& w, std::string_view line) override {
    const std::string word = Word(line);
    if (word == "oprepare") {
      senders_ = static_cast<uint32_t>(std::min<uint64_t>(Arg(line, "senders", 5), w.Count() - 1));
      rounds_ = static_cast<uint32_t>(Arg(line, "rounds", 50));
      per_sender_ = Arg(line, "per_sender", 0) != 0;
      w.Answer("oprepare senders=" + std::to_string(senders_) + " recipients=" +
               std::to_string(w.Count() - senders_));
    } else if (word == "ologoff") {
      uint32_t n = 0;
      for (uint32_t slot = senders_; slot < w.Count(); ++slot) {
        TLoadConnection& c = w.Connection(slot);
        // The worker sees its own socket close and lets it go; the server
        // sees the account log off and stores its state.
        if (c.step == TLoadStep::kLoggedIn && c.fd >= 0 && shutdown(c.fd, SHUT_RDWR) == 0) ++n;
      }
      w.Answer("ologoff n=" + std::to_string(n));
    } else if (word == "osend") {
      round_ = 0;
      sent_ = 0;
      start_ = TLoadWorker::NowNs();
      state_ = TState::kSend;
      error_.clear();
      SendRound(w);
    } else if (word == "ofetch") {
      Fetch(w);
    } else {
      return false;
    }
    return true;
  }

  // Only the pong of the current round from a sender settles a pending round; during the fetch,
  // every messages BEX of a recipient goes to FetchReply.
  void OnBex(TLoadWorker& w, TLoadConnection& c, const TBexView& bex) override {
    if (state_ == TState::kSend && bex.type == kBexCommon && bex.subtype == kCommonPong &&
        bex.request_id == kPongMarker + round_ && c.account < senders_) {
      --pending_;
    } else if (state_ == TState::kFetch && bex.type == kBexMessages && c.account >= senders_) {
      FetchReply(w, c, bex);
    }
  }

  // Sending ends with sender_lost as soon as any sender is not logged in, with "deadline" one
  // second before the run's deadline, or after the last round's pongs. With rounds 50, the 50th
  // round's pongs make round_ 50 and answer. The fetch ends when every recipient that was asked
  // has its end marker, or at the same deadline.
  void OnTick(TLoadWorker& w, int64_t now) override {
    if (state_ == TState::kSend) {
      for (uint32_t s = 0; s < senders_ && error_.empty(); ++s) {
        if (w.Connection(s).step != TLoadStep::kLoggedIn) error_ = "sender_lost";
      }
      if (!error_.empty() || now >= w.Settings().deadline_ns - kSecondNs) {
        if (error_.empty()) error_ = "deadline";
        Answer(w, now);
      } else if (pending_ == 0) {
        if (++round_ == rounds_) {
          Answer(w, now);
        } else {
          SendRound(w);
        }
      }
    } else if (state_ == TState::kFetch) {
      if (done_ == fetching_ || now >= w.Settings().deadline_ns - kSecondNs) {
        state_ = TState::kIdle;
        w.Answer("ofetch ok=" + std::to_string(fetch_ok_) + " failed=" + std::to_string(fetching_ - fetch_ok_) +
                 " entries=" + std::to_string(entries_) + " bad=" + std::to_string(bad_entries_) +
                 " unfinished=" + std::to_string(fetching_ - done_) + " start=" + std::to_string(start_) +
                 " end=" + std::to_string(now));
      }
    }
  }

 private:
  enum class TState { kIdle, kSend, kFetch };

  // In round r recipient j gets its message from sender (j + r) % senders:
  // each sender writes to a recipient rounds/senders times in all, within
  // the anti-flood allowance, and the rounds keep one global order.
  uint32_t SenderOf(uint32_t j, uint32_t r) const { return (j + r) % senders_; }

  // Sender s writes to the recipients j with (j + round) % senders == s, from j0 = (s - round mod
  // senders) mod senders in steps of senders. With 5 senders in round 7, sender 0 starts at j = 3
  // (then 8, 13 …), and SenderOf(3, 7) = 0. Each recipient thus gets one message per round, with
  // id round + 1 and 8 data bytes: the round and j.
  void SendRound(TLoadWorker& w) {
    const uint32_t recipients = w.Count() - senders_;
    std::string b;
    for (uint32_t s = 0; s < senders_; ++s) {
      TLoadConnection& c = w.Connection(s);
      for (uint32_t j = (s + senders_ - round_ % senders_) % senders_; j < recipients; j += senders_) {
        const std::string& to = w.Account(senders_ + j).name;
        b.clear();
        PutWtldHeader(b, 0x0001, to.size());
        b += to;
        PutWtldHeader(b, 0x0002, 4);
        PutU32(b, round_ + 1);
        PutWtldHeader(b, 0x0003, 4);
        PutU32(b, 1);
        PutWtldHeader(b, 0x0004, 8);
        PutU32(b, round_);
        PutU32(b, j);
        c.framer.Queue(kBexMessages, kMsgSend, false, round_ + 1, b);
        ++sent_;
      }
      // The pong tells that the server has handled (stored) the round.
      w.Send(c, kBexCommon, kCommonPing, kPongMarker + round_, {});
    }
    // One pong per sender ends the round.
    pending_ = senders_;
  }

  // rounds reports finished rounds only, while sent also counts the messages of a round whose
  // pongs never came.
  void Answer(TLoadWorker& w, int64_t now) {
    state_ = TState::kIdle;
    w.Answer("osend sent=" + std::to_string(sent_) + " rounds=" + std::to_string(round_) +
             (error_.empty() ? "" : " error=" + error_) + " start=" + std::to_string(start_) +
             " end=" + std::to_string(now));
  }

  // Every recipient is asked with request id 3, which the delivered entries must carry. Recipients
  // not logged in are not asked and count in neither ok nor failed; the coordinator still expects
  // all recipients, so they fail the run there.
  void Fetch(TLoadWorker& w) {
    const uint32_t recipients = w.Count() - senders_;
    next_round_.assign(recipients, 0);
    bad_.assign(recipients, false);
    finished_.assign(recipients, false);
    last_round_.assign(size_t{recipients} * senders_, -1);
    fetching_ = done_ = fetch_ok_ = 0;
    entries_ = bad_entries_ = 0;
    start_ = TLoadWorker::NowNs();
    state_ = TState::kFetch;
    for (uint32_t j = 0; j < recipients; ++j) {
      TLoadConnection& c = w.Connection(senders_ + j);
      if (c.step != TLoadStep::kLoggedIn) continue;
      ++fetching_;
      w.Send(c, kBexMessages, kMsgOfflineRequest, 3, {});
    }
  }

  // Entries after a recipient's end marker are ignored. At the end, a recipient is ok only with no
  // wrong entry and exactly rounds entries. In global order, the r-th entry must be round r from
  // SenderOf(j, r), stored, with id r + 1 and data (r, j): with 5 senders, recipient 2's third
  // entry (r = 2) must come from sender 4 with id 3.
  void FetchReply(TLoadWorker& w, TLoadConnection& c, const TBexView& bex) {
    const uint32_t j = c.account - senders_;
    if (finished_[j]) return;
    if (bex.subtype == kMsgOfflineEnd) {
      finished_[j] = true;
      ++done_;
      if (!bad_[j] && next_round_[j] == rounds_) ++fetch_ok_;
      return;
    }
    if (bex.subtype != kMsgDeliver) return;
    ++entries_;
    const uint32_t r = next_round_[j]++;
    const TMsgFields f = ReadMsg(bex.data);
    // Here the round comes from the data, and a sender's entries must arrive in rising round
    // order: sender 1's round 6 followed by its round 1 marks the recipient bad. Data not 8 bytes
    // long gives round = rounds_ and fails before its bytes are read.
    if (per_sender_) {
      // Several nodes: the senders' messages reach the home by different
      // ways, so only each sender's own order is kept.
      const uint32_t round = f.data.size() == 8 ? LoadU32BE(f.data.data()) : rounds_;
      const uint32_t s = round < rounds_ ? SenderOf(j, round) : 0;
      int64_t& last = last_round_[size_t{j} * senders_ + s];
      const bool good = round < rounds_ && r < rounds_ && f.stored_mark && bex.request_id == 3 &&
                        f.id == round + 1 && LoadU32BE(f.data.data() + 4) == j &&
                        f.sender == w.Account(s).name && static_cast<int64_t>(round) > last;
      if (good) last = round;
      if (!good) {
        ++bad_entries_;
        bad_[j] = true;
      }
      return;
    }
    const bool good = r < rounds_ && f.stored_mark && bex.request_id == 3 && f.id == r + 1 &&
                      f.data.size() == 8 && LoadU32BE(f.data.data()) == r && LoadU32BE(f.data.data() + 4) == j &&
                      f.sender == w.Account(SenderOf(j, r)).name;
    if (!good) {
      ++bad_entries_;
      bad_[j] = true;
    }
  }

  TState state_ = TState::kIdle;
  uint32_t senders_ = 5;
  uint32_t rounds_ = 50;
  uint32_t round_ = 0;
  uint32_t pending_ = 0;
  uint64_t sent_ = 0;
  int64_t start_ = 0;
  std::string error_;

  bool per_sender_ = false;  // order=sender: each sender's order only
  // Entries received so far per recipient, which is also the round the next entry has in global
  // order.
  std::vector<uint32_t> next_round_;
  std::vector<int64_t> last_round_;  // per recipient and sender: the last round fetched
  // finished_: the recipient's end marker has arrived.
  std::vector<bool> bad_, finished_;
  // fetching_ counts recipients asked, done_ those with an end marker, fetch_ok_ those that got
  // every message right.
  uint32_t fetching_ = 0, done_ = 0, fetch_ok_ = 0;
  uint64_t entries_ = 0, bad_entries_ = 0;
};

// Server CPU as a share of one core over the span: 3 s of CPU in 2 s prints 150 %. Nothing is
// printed without both samples or a span.
void PrintServerCpu(std::optional<double> before, std::optional<double> after, double seconds) {
  if (before && after && seconds > 0) {
    std::printf(", server CPU %.0f %%", 100.0 * (*after - *before) / seconds);
  }
}

}  // namespace

// One scenario object per call; its state lives for the whole run.
std::unique_ptr<TLoadScenario> MakeMessagesScenario() { return std::make_unique<TMessagesScenario>(); }
std::unique_ptr<TLoadScenario> MakeOfflineScenario() { return std::make_unique<TOfflineScenario>(); }

// ---- messages: coordinator --------------------------------------------------------------

int RunMessagesLoad(const TScenarioRun& run) {
  // Register (optional) and login, one msetup, then one mrun per rate in the list. seconds is
  // clamped to 1..600 and drain to 1..120. A rate of 0, also the default, is window mode and
  // prints as "max".
  const auto& opts = run.options;
  const std::vector<uint64_t> server_pid = OptionNumList(opts, "server-pid");
  const uint64_t seconds = std::clamp<uint64_t>(OptionNum(opts, "seconds", 5), 1, 600);
  const uint64_t drain = std::clamp<uint64_t>(OptionNum(opts, "drain", 10), 1, 120);
  std::vector<uint64_t> rates = ParseList(Option(opts, "rates", "0"));
  if (rates.empty()) rates.push_back(0);

  bool ok = true;
  // A failed phase clears ok, but the later steps still run and print.
  if (OptionNum(opts, "register", 0) != 0) ok = RunPhase(run, "register", "registrations") && ok;
  ok = RunPhase(run, "login", "logins") && ok;

  const auto setup = run.broadcast("msetup contacts=" + std::to_string(OptionNum(opts, "contacts", 10)) +
                                   " store=" + std::to_string(OptionNum(opts, "store", 1)) +
                                   " seed=" + std::to_string(OptionNum(opts, "seed", 1)));
  // The users are the sum of every worker's ok; the contacts count printed is the first worker's
  // alone.
  const uint64_t users = Sum(setup, "ok");
  const uint64_t setup_failed = Sum(setup, "failed");
  std::printf("setup: %" PRIu64 " users, %" PRIu64 " contacts each, %" PRIu64 " added to the lists (%" PRIu64
              " there already), %" PRIu64 " failed, %.3f s\n",
              users, setup.empty() || !setup[0] ? 0 : setup[0]->Num("contacts"), Sum(setup, "added"),
              Sum(setup, "existed"), setup_failed, SpanSeconds(setup, "end"));
  // Below two users there is no contact to send to, so the runs are skipped.
  if (!AllAnswered(setup, "msetup") || setup_failed != 0 || users < 2) {
    std::printf("setup: failed\n");
    return 1;
  }

  const size_t workers = setup.size();
  for (uint64_t rate : rates) {
    // The rate is split evenly with at least 1 per worker, and the remainder is dropped: 10000
    // over 3 workers sends 3333 each, 9999 in all.
    const uint64_t per_worker = rate == 0 ? 0 : std::max<uint64_t>(1, rate / workers);
    // The server's CPU is sampled around the broadcast and set against the span up to the last
    // receipt.
    const std::optional<double> cpu_before = ProcessCpuSeconds(server_pid);
    const auto answers = run.broadcast("mrun rate=" + std::to_string(per_worker) + " seconds=" +
                                       std::to_string(seconds) + " window=" + Option(opts, "window", "4000") +
                                       " size=" + Option(opts, "size", "24") + " drain=" + std::to_string(drain) +
                                       " quantum=" + Option(opts, "quantum", "50") +
                                       " slow=" + Option(opts, "slow", "0"));
    const std::optional<double> cpu_after = ProcessCpuSeconds(server_pid);
    const uint64_t sent = Sum(answers, "sent"), received = Sum(answers, "received");
    const uint64_t dup = Sum(answers, "dup"), gap = Sum(answers, "gap"), misrouted = Sum(answers, "misrouted");
    TDelayHistogram hist;
    double tool_cpu = 0;
    for (const auto& a : answers) {
      if (!a) continue;
      if (auto it = a->values.find("hist"); it != a->values.end()) hist.Merge(it->second);
      tool_cpu += static_cast<double>(a->Num("cpu")) / kSecondNs;
    }
    // The send rate uses the span to the latest send_end; the routed rate uses the span to the
    // latest receipt, so their difference is how long the last receipt came after the last send.
    const double send_secs = SpanSeconds(answers, "send_end");
    const double all_secs = SpanSeconds(answers, "last");
    const uint64_t lost = sent > received ? sent - received : 0;
    // A rate passes only when every worker answered and nothing was lost, duplicated, out of order
    // or misrouted.
    const bool step_ok = AllAnswered(answers, "mrun") && lost == 0 && dup == 0 && gap == 0 && misrouted == 0;
    ok = ok && step_ok;
    auto ms = [](int64_t ns) { return static_cast<double>(ns) / 1e6; };
    std::printf("rate %s: sent %" PRIu64 " (%.0f/s), received %" PRIu64 " (%.0f/s routed), lost %" PRIu64
                ", duplicated %" PRIu64 ", out of order %" PRIu64 ", misrouted %" PRIu64 "\n",
                rate == 0 ? "max" : std::to_string(rate).c_str(), sent,
                send_secs > 0 ? static_cast<double>(sent) / send_secs : 0.0, received,
                all_secs > 0 ? static_cast<double>(received) / all_secs : 0.0, lost, dup, gap, misrouted);
    std::printf("  delay: median %.3f ms, p90 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, max %.3f ms; last receipt %.0f ms "
                "after the last send; load tool CPU %.0f %%",
                ms(hist.Quantile(0.5)), ms(hist.Quantile(0.9)), ms(hist.Quantile(0.99)), ms(hist.Quantile(0.999)),
                ms(hist.Max()), (all_secs - send_secs) * 1000, all_secs > 0 ? 100.0 * tool_cpu / all_secs : 0.0);
    PrintServerCpu(cpu_before, cpu_after, all_secs);
    std::printf("\n");
    std::fflush(stdout);
  }
  return ok ? 0 : 1;
}

// ---- offline: coordinator -----------------------------------------------------------------

int RunOfflineLoad(const TScenarioRun& run) {
  // Register (optional), login, oprepare, ologoff, a pause, osend, a second login phase and
  // ofetch, each step broadcast to all workers. The rounds option is read here too, and set
  // against the answers.
  const auto& opts = run.options;
  const std::vector<uint64_t> server_pid = OptionNumList(opts, "server-pid");
  bool ok = true;
  if (OptionNum(opts, "register", 0) != 0) ok = RunPhase(run, "register", "registrations") && ok;
  // The first login gives every account its stored contact list, without
  // which nothing is stored for it.
  ok = RunPhase(run, "login", "logins") && ok;
  // order=sender switches the fetch check to each sender's own order.
  const auto prep = run.broadcast("oprepare senders=" + std::to_string(OptionNum(opts, "senders", 5)) +
                                  " rounds=" + std::to_string(OptionNum(opts, "rounds", 50)) +
                                  " per_sender=" + (Option(opts, "order", "all") == "sender" ? "1" : "0"));
  const uint64_t recipients = Sum(prep, "recipients");
  const uint64_t rounds = OptionNum(opts, "rounds", 50);
  const auto off = run.broadcast("ologoff");
  std::printf("offline: %" PRIu64 " senders, %" PRIu64 " recipients logged off (%" PRIu64 ")\n",
              Sum(prep, "senders"), recipients, Sum(off, "n"));
  // The server sees the log-offs as the sockets close; give it a moment
  // before the first message (a recipient still online would get it live,
  // and the fetch below would report it missing).
  usleep(static_cast<useconds_t>(std::clamp<uint64_t>(OptionNum(opts, "settle", 2), 0, 60) * 1000000));

  const std::optional<double> cpu0 = ProcessCpuSeconds(server_pid);
  const auto sent = run.broadcast("osend");
  const std::optional<double> cpu1 = ProcessCpuSeconds(server_pid);
  const double send_secs = SpanSeconds(sent, "end");
  const uint64_t n_sent = Sum(sent, "sent");
  // Each recipient gets one message per round, so 95 recipients over 50 rounds should store 4750
  // messages. Any worker's error key fails the step.
  bool send_ok = AllAnswered(sent, "osend") && n_sent == recipients * rounds;
  for (const auto& a : sent) {
    if (a && a->values.count("error")) {
      std::printf("store: error %s\n", a->values.at("error").c_str());
      send_ok = false;
    }
  }
  std::printf("store: %" PRIu64 " messages in %.3f s, %.0f stored per second", n_sent, send_secs,
              send_secs > 0 ? static_cast<double>(n_sent) / send_secs : 0.0);
  PrintServerCpu(cpu0, cpu1, send_secs);
  std::printf("\n");
  ok = ok && send_ok;

  // ofetch asks only recipients whose connection is logged in, so this login phase runs first.
  ok = RunPhase(run, "login", "logins") && ok;
  const std::optional<double> cpu2 = ProcessCpuSeconds(server_pid);
  const auto fetched = run.broadcast("ofetch");
  const std::optional<double> cpu3 = ProcessCpuSeconds(server_pid);
  const double fetch_secs = SpanSeconds(fetched, "end");
  const uint64_t fetch_ok = Sum(fetched, "ok"), entries = Sum(fetched, "entries");
  std::printf("fetch: %" PRIu64 " of %" PRIu64 " recipients got all %" PRIu64
              " messages once and in order; %" PRIu64 " entries (%" PRIu64 " wrong, %" PRIu64
              " fetches unfinished) in %.3f s, %.0f entries per second",
              fetch_ok, recipients, rounds, entries, Sum(fetched, "bad"), Sum(fetched, "unfinished"), fetch_secs,
              fetch_secs > 0 ? static_cast<double>(entries) / fetch_secs : 0.0);
  PrintServerCpu(cpu2, cpu3, fetch_secs);
  std::printf("\n");
  // The run passes only when every recipient got all its messages right and the entries add up to
  // recipients × rounds exactly.
  ok = ok && AllAnswered(fetched, "ofetch") && fetch_ok == recipients && entries == recipients * rounds;
  return ok ? 0 : 1;
}

}  // namespace korvel
