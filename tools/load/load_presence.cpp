/*
 * Counts presence notices and times status changes on the worker side, and drives the presence
 * scenarios from the coordinator side. Each worker runs a TPresenceScenario that answers the
 * coordinator's pconfig, pcount, pprobe, pchurn and ptag lines. It sends status changes whose text
 * carries a tag and the send time, and it files the arrival delay of each tagged notice into a
 * per-tag log-scale histogram. RunPresencePrepare writes the accounts and the contact lists from
 * BuildPresenceGraph into the user database. RunPresenceMeasure sends the same shape to every
 * worker with pconfig before anything else, since the workers' watcher counts and account slices
 * come from it; it then logs everyone in, waits for activation to settle, probes user 0's fan-out
 * and steps through churn rates.
 */
#include "tools/load/load_presence.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "tools/load/load_options.h"
#include "server/u_tarvo_base.h"
#include "server/contacts/u_tarvo_cl.h"

namespace korvel {

namespace {

// Nanoseconds per millisecond and per second, matching the units of TLoadWorker::NowNs.
constexpr int64_t kMsNs = 1000000;
constexpr int64_t kSecondNs = 1000000000;

// Delays are counted in buckets of a quarter of a power of two of
// microseconds: a few hundred bytes per tag however many notices arrive.
constexpr int kBuckets = 128;
// Bucket b above 0 holds delays with floor(4·log2(µs)) equal to b-1, so four buckets span each
// doubling. For example, 1000 µs gives log2 ≈ 9.97, times 4 is 39.9, and the delay lands in bucket
// 40. Anything under 1 µs goes to bucket 0, and very long delays all land in bucket 127.
int BucketOf(int64_t delay_ns) {
  const double us = static_cast<double>(delay_ns) / 1000.0;
  if (us < 1) return 0;
  return std::min(kBuckets - 1, 1 + static_cast<int>(std::log2(us) * 4));
}
// Gives the bucket's upper edge, 2^(b/4) µs, in milliseconds. For bucket 40 that is 1024 µs, or
// 1.024 ms, which is just above the 1000 µs example. Bucket 0 ends at 1 µs.
double BucketUpperMs(int b) { return b == 0 ? 0.001 : std::exp2((b) / 4.0) / 1000.0; }

// The statuses a churning user cycles through: never invisible, so every
// watcher sees every change.
constexpr uint32_t kChurnStatuses[] = {kStatusOnline, kStatusFfc,   kStatusAtHome,
                                       kStatusAtWork, kStatusLunch, kStatusAway,
                                       kStatusNa,     kStatusOccupied, kStatusDnd};


// Each option falls back to the shape's default, and max is raised to min when it is given
// smaller, so the range is never empty here.
TPresenceShape ShapeOf(const std::vector<std::string>& options, uint32_t users) {
  TPresenceShape s;
  s.users = users;
  s.min_contacts = static_cast<uint32_t>(OptionNum(options, "min", s.min_contacts));
  s.max_contacts = std::max(s.min_contacts, static_cast<uint32_t>(OptionNum(options, "max", s.max_contacts)));
  s.hub_watchers = static_cast<uint32_t>(OptionNum(options, "watchers", s.hub_watchers));
  s.seed = OptionNum(options, "seed", s.seed);
  return s;
}

// The keys must match those Configure reads, so that every worker rebuilds the same graph as the
// coordinator.
std::string ShapeCommand(const TPresenceShape& s, uint32_t first) {
  return "pconfig users=" + std::to_string(s.users) + " first=" + std::to_string(first) +
         " min=" + std::to_string(s.min_contacts) + " max=" + std::to_string(s.max_contacts) +
         " watchers=" + std::to_string(s.hub_watchers) + " seed=" + std::to_string(s.seed);
}

// The set status of a churn or probe change: "tag:ns" as its status name.
std::string StatusData(uint32_t status, std::string_view tag, int64_t now_ns) {
  // The first item holds the status as a dword. The second holds the tag and the monotonic send
  // time, which OnBex later splits at the first colon.
  std::string data = MakeWtld(0x0001, DWordToBytes(status));
  AppendWtld(data, 0x0002, std::string(tag) + ":" + std::to_string(now_ns));
  return data;
}

// ---- Worker side ---------------------------------------------------------------------

class TPresenceScenario : public TLoadScenario {
 public:
  // Activation makes the server send contacts' presence to every new login, and RunPresenceMeasure
  // waits for that flood to stop through pcount.
  void OnLoggedIn(TLoadWorker&, TLoadConnection& c) override {
    // Queued only: the worker writes what the framer holds after the read.
    c.framer.Queue(kBexPresence, kPresActivate, true, 1, {});
  }

  // received_ counts offline and online notices alike. Only online notices are searched for a tag,
  // in the first type 0x0003 item among at most 32. A value without a colon is dropped. The
  // comparator std::less<> lets find take the string_view directly, so a string is built only for
  // a tag seen for the first time. The delay is clamped at 0 so max_ns and the histogram never
  // take a negative value.
  void OnBex(TLoadWorker&, TLoadConnection&, const TBexView& bex) override {
    if (bex.type != kBexPresence) return;
    if (bex.subtype == kPresContactOffline) ++received_;
    if (bex.subtype != kPresContactOnline) return;
    ++received_;
    TWtldCursor cur(bex.data);
    TWtldItem item;
    for (int i = 0; i < 32 && cur.Next(item); ++i) {
      if (item.type != 0x0003) continue;
      const size_t colon = item.value.find(':');
      if (colon == std::string_view::npos) return;
      // Hundreds of thousands a second at full churn: no allocation here.
      int64_t sent = 0;
      std::from_chars(item.value.data() + colon + 1, item.value.data() + item.value.size(), sent);
      const std::string_view tag = item.value.substr(0, colon);
      auto it = tags_.find(tag);
      if (it == tags_.end()) it = tags_.emplace(std::string(tag), TTagStats{}).first;
      TTagStats& t = it->second;
      const int64_t delay = std::max<int64_t>(0, TLoadWorker::NowNs() - sent);
      ++t.got;
      t.max_ns = std::max(t.max_ns, delay);
      ++t.hist[BucketOf(delay)];
      return;
    }
  }

  // Returning false tells the caller the word is not this scenario's. Every handled word answers
  // at once, except a pchurn that starts churning, whose answer comes from OnTick when the churn
  // ends.
  bool OnCommand(TLoadWorker& w, std::string_view line) override {
    const TWorkerReply cmd = ParseWorkerReply(line);
    if (cmd.word == "pconfig") {
      Configure(w, cmd);
    } else if (cmd.word == "pcount") {
      w.Answer("pcount got=" + std::to_string(received_));
    } else if (cmd.word == "pprobe") {
      Probe(w, cmd);
    } else if (cmd.word == "pchurn") {
      StartChurn(w, cmd);
    } else if (cmd.word == "ptag") {
      TagReport(w, cmd.values.count("tag") ? cmd.values.at("tag") : "");
    } else {
      return false;
    }
    return true;
  }

  // The number due is the elapsed time times the rate, with time counted only up to churn_end_.
  // For example, at 125 changes/s and 2 s in, 250 are due, and at most 12 are sent per tick while
  // catching up. At the end the answer reports what was actually sent, which can fall short of due
  // when ticks were capped.
  void OnTick(TLoadWorker& w, int64_t now) override {
    if (!churning_) return;
    const int64_t until = std::min(now, churn_end_);
    const auto due = static_cast<uint64_t>(static_cast<double>(until - churn_start_) * churn_rate_ / kSecondNs);
    // A worker that fell behind catches up, but never in one burst larger
    // than a tenth of a second's worth.
    const uint64_t cap = std::max<uint64_t>(1, static_cast<uint64_t>(churn_rate_ / 10));
    for (uint64_t n = 0; churn_sent_ < due && n < cap; ++n) SendChange(w, now);
    if (now >= churn_end_) {
      churning_ = false;
      w.Answer("pchurn sent=" + std::to_string(churn_sent_) + " expected=" + std::to_string(churn_expected_) +
               " start=" + std::to_string(churn_start_) + " end=" + std::to_string(now));
    }
  }

 private:
  // One tag's arrivals on this worker: the count, the largest delay, and the BucketOf histogram.
  struct TTagStats {
    uint64_t got = 0;
    int64_t max_ns = 0;
    std::array<uint64_t, kBuckets> hist{};
  };

  // BuildPresenceGraph depends only on the shape, so this worker gets the coordinator's watcher
  // counts without receiving them. slice_first_ is the user index of connection slot 0. For
  // example, with first=1000 and a first account numbered 1250, slice_first_ is 250 and slot 3 is
  // user 253.
  void Configure(TLoadWorker& w, const TWorkerReply& cmd) {
    TPresenceShape s;
    s.users = static_cast<uint32_t>(cmd.Num("users"));
    s.min_contacts = static_cast<uint32_t>(cmd.Num("min"));
    s.max_contacts = static_cast<uint32_t>(cmd.Num("max"));
    s.hub_watchers = static_cast<uint32_t>(cmd.Num("watchers"));
    s.seed = cmd.Num("seed");
    first_ = static_cast<uint32_t>(cmd.Num("first"));
    watchers_ = BuildPresenceGraph(s).watchers;
    // A worker's accounts are a contiguous slice: the number in its first
    // account's name places the slice.
    const std::string& name = w.Account(0).name;
    const uint32_t number = static_cast<uint32_t>(std::strtoul(name.c_str() + w.Settings().prefix.size(), nullptr, 10));
    slice_first_ = number - first_;
    w.Answer("pconfig ok=1");
  }

  // The connection of user (numbered from 0), when this worker has it logged in.
  TLoadConnection* UserConnection(TLoadWorker& w, uint32_t user) {
    // The subtraction is tested only after user is known to be at least slice_first_, so it cannot
    // wrap.
    if (user < slice_first_ || user - slice_first_ >= w.Count()) return nullptr;
    TLoadConnection& c = w.Connection(user - slice_first_);
    return c.step == TLoadStep::kLoggedIn ? &c : nullptr;
  }

  // Workers that do not hold the user answer sent=0, and the coordinator requires the sum over all
  // workers to be exactly 1.
  void Probe(TLoadWorker& w, const TWorkerReply& cmd) {
    TLoadConnection* c = UserConnection(w, static_cast<uint32_t>(cmd.Num("user")));
    if (c == nullptr) {
      w.Answer("pprobe sent=0");
      return;
    }
    const int64_t now = TLoadWorker::NowNs();
    w.Send(*c, kBexPresence, kPresSetStatus, 2,
           StatusData(static_cast<uint32_t>(cmd.Num("status")), cmd.values.at("tag"), now));
    w.Answer("pprobe sent=1");
  }

  // The tag defaults to "c" and the rate to 0. The duration is capped at 600 s, and the end is
  // also capped at the run's deadline. With no rate or no logged-in user the answer goes out now,
  // and OnTick stays idle.
  void StartChurn(TLoadWorker& w, const TWorkerReply& cmd) {
    churn_tag_ = cmd.values.count("tag") ? cmd.values.at("tag") : "c";
    churn_rate_ = std::strtod(cmd.values.count("rate") ? cmd.values.at("rate").c_str() : "0", nullptr);
    const double seconds = std::strtod(cmd.values.count("seconds") ? cmd.values.at("seconds").c_str() : "0", nullptr);
    churn_start_ = TLoadWorker::NowNs();
    churn_end_ = std::min(churn_start_ + static_cast<int64_t>(std::min(seconds, 600.0) * kSecondNs),
                          w.Settings().deadline_ns);
    churn_sent_ = 0;
    churn_expected_ = 0;
    churning_ = churn_rate_ > 0 && w.LoggedIn() > 0;
    if (!churning_) w.Answer("pchurn sent=0 expected=0");
  }

  // churn_sent_ grows even when all eight tries miss, so the schedule in OnTick still advances.
  // churn_expected_ grows only by the watchers of a user actually sent a change. Statuses cycle by
  // churn_sent_, so successive changes from this worker carry different statuses.
  void SendChange(TLoadWorker& w, int64_t now) {
    // A random logged-in user of this worker; a few tries, so a worker
    // whose users are mostly gone does not spin.
    for (int tries = 0; tries < 8; ++tries) {
      const uint32_t slot = static_cast<uint32_t>(rng_() % w.Count());
      TLoadConnection& c = w.Connection(slot);
      if (c.step != TLoadStep::kLoggedIn) continue;
      const uint32_t status = kChurnStatuses[churn_sent_ % std::size(kChurnStatuses)];
      w.Send(c, kBexPresence, kPresSetStatus, 3, StatusData(status, churn_tag_, now));
      const uint32_t user = slice_first_ + slot;
      churn_expected_ += user < watchers_.size() ? watchers_[user] : 0;
      break;
    }
    ++churn_sent_;
  }

  // Only non-empty buckets are sent, as h.B=count, which CollectTag parses back. An unknown tag
  // answers zeros.
  void TagReport(TLoadWorker& w, const std::string& tag) {
    auto it = tags_.find(tag);
    if (it == tags_.end()) {
      w.Answer("ptag got=0 max=0");
      return;
    }
    const TTagStats& t = it->second;
    std::string line = "ptag got=" + std::to_string(t.got) + " max=" + std::to_string(t.max_ns);
    for (int b = 0; b < kBuckets; ++b) {
      if (t.hist[b] != 0) line += " h." + std::to_string(b) + "=" + std::to_string(t.hist[b]);
    }
    w.Answer(line);
  }

  uint64_t received_ = 0;  // contact online and offline of any kind
  std::map<std::string, TTagStats, std::less<>> tags_;
  // Indexed by user number: how many contact lists hold that user.
  std::vector<uint32_t> watchers_;
  uint32_t first_ = 0;
  // The user number of connection slot 0, set by Configure. It stays 0 until pconfig arrives.
  uint32_t slice_first_ = 0;
  // A fixed seed, so each worker picks its churn users in the same sequence on every run.
  std::mt19937_64 rng_{12345};

  bool churning_ = false;
  std::string churn_tag_;
  double churn_rate_ = 0;  // changes per second from this worker
  int64_t churn_start_ = 0;
  int64_t churn_end_ = 0;
  uint64_t churn_sent_ = 0;
  uint64_t churn_expected_ = 0;
};

// ---- Coordinator side ------------------------------------------------------------------


void SleepMs(double ms) { usleep(static_cast<useconds_t>(ms * 1000)); }

// The notices of one tag, added up over the workers.
struct TTagTotal {
  uint64_t got = 0;
  int64_t max_ns = 0;
  std::array<uint64_t, kBuckets> hist{};
  // False when some worker did not answer ptag. AwaitTag stops polling then, instead of waiting on
  // a total that cannot be complete.
  bool complete = true;

  // want is ceil(q·got), and the walk returns the upper edge of the first bucket whose running sum
  // reaches it. For example, with got=200 and q=0.99, want is 198. The edge is capped at max_ns
  // because it can overshoot the largest real delay. With got=0 the loop never returns, and the
  // result is max_ns, which is 0.
  double QuantileMs(double q) const {
    const uint64_t want = static_cast<uint64_t>(std::ceil(q * static_cast<double>(got)));
    uint64_t seen = 0;
    for (int b = 0; b < kBuckets; ++b) {
      seen += hist[b];
      if (seen >= want && seen > 0) return std::min(BucketUpperMs(b), static_cast<double>(max_ns) / 1e6);
    }
    return static_cast<double>(max_ns) / 1e6;
  }
};

// Counts and histograms are summed over the workers, while the largest delay is taken as the
// maximum. Bucket keys outside 0..127 are ignored.
TTagTotal CollectTag(const TScenarioRun& run, const std::string& tag) {
  TTagTotal t;
  const auto answers = run.broadcast("ptag tag=" + tag);
  t.complete = AllAnswered(answers, "ptag");
  for (const auto& a : answers) {
    if (!a) continue;
    t.got += a->Num("got");
    t.max_ns = std::max<int64_t>(t.max_ns, static_cast<int64_t>(a->Num("max")));
    for (const auto& [key, value] : a->values) {
      if (key.rfind("h.", 0) != 0) continue;
      const int b = std::atoi(key.c_str() + 2);
      if (b >= 0 && b < kBuckets) t.hist[b] += std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  return t;
}

// Polls until the workers hold want notices of the tag, or the time is up.
TTagTotal AwaitTag(const TScenarioRun& run, const std::string& tag, uint64_t want, int64_t timeout_ns) {
  // Stops at the earlier of the timeout and the run's deadline, polling every millisecond. The
  // last total is returned even when short, so callers compare got themselves.
  const int64_t give_up = std::min(TLoadWorker::NowNs() + timeout_ns, run.settings.deadline_ns);
  TTagTotal t = CollectTag(run, tag);
  while (t.complete && t.got < want && TLoadWorker::NowNs() < give_up) {
    SleepMs(1);
    t = CollectTag(run, tag);
  }
  return t;
}


// Entries that are empty, not numbers or not positive are dropped, and at most 32 entries are
// read. For example, "250,,x,500" gives {250, 500}. The <= lets a trailing empty entry end the
// loop.
std::vector<double> ParseRates(const std::string& text) {
  std::vector<double> rates;
  size_t pos = 0;
  while (pos <= text.size() && rates.size() < 32) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    const double r = std::strtod(text.substr(pos, end - pos).c_str(), nullptr);
    if (r > 0) rates.push_back(r);
    pos = end + 1;
  }
  return rates;
}

}  // namespace

// Runs of spaces give empty tokens, which are skipped. The first token is the word. Later tokens
// without '=' are dropped, each value runs from the first '=' to the end of its token, and a
// repeated key keeps its last value.
TWorkerReply ParseWorkerReply(std::string_view line) {
  TWorkerReply r;
  size_t pos = 0;
  bool first = true;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view token = line.substr(pos, end - pos);
    pos = end + 1;
    if (token.empty()) continue;
    if (first) {
      r.word = token;
      first = false;
    } else if (const size_t eq = token.find('='); eq != std::string_view::npos) {
      r.values[std::string(token.substr(0, eq))] = token.substr(eq + 1);
    }
  }
  return r;
}

// After the last ')', the format skips the state and ten numeric fields. It then reads utime and
// stime, fields 14 and 15 of /proc/PID/stat, in clock ticks, which are divided by _SC_CLK_TCK. PID
// 0, an unreadable file or a short read gives nothing.
std::optional<double> ProcessCpuSeconds(uint64_t pid) {
  if (pid == 0) return std::nullopt;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return std::nullopt;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The command name may hold spaces: the fields are counted after its ')'.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return std::nullopt;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
    return std::nullopt;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One missing process voids the whole sum, so a partial CPU figure is never reported.
std::optional<double> ProcessCpuSeconds(const std::vector<uint64_t>& pids) {
  if (pids.empty()) return std::nullopt;
  double total = 0;
  for (uint64_t pid : pids) {
    const std::optional<double> one = ProcessCpuSeconds(pid);
    if (!one) return std::nullopt;
    total += *one;
  }
  return total;
}

// An empty answer list counts as not answered.
bool AllAnswered(const std::vector<std::optional<TWorkerReply>>& answers, std::string_view word) {
  for (const auto& a : answers) {
    if (!a || a->word != word) return false;
  }
  return !answers.empty();
}

// Missing answers and missing keys add 0.
uint64_t Sum(const std::vector<std::optional<TWorkerReply>>& answers, const std::string& key) {
  uint64_t total = 0;
  for (const auto& a : answers) {
    if (a) total += a->Num(key);
  }
  return total;
}

// A missing key or text that does not parse gives 0.
int64_t TWorkerReply::SignedNum(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
}

// A missing key gives 0, as in SignedNum.
uint64_t TWorkerReply::Num(const std::string& key) const {
  auto it = values.find(key);
  return it == values.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
}

// The result depends only on the shape, since the generator is seeded from it. Fewer than 2 users
// gives empty lists and zero counts. Users 1..hub_watchers list 0 first, and the rest are drawn
// from 1..n-1, so user 0 is never drawn at random. Each user's k is drawn in min..max and capped
// at the candidates available. For example, with n=3 and min=50, user 1 gets k=2 and the list {0,
// 2}. The mark vector uses stamp u+1, so it needs no clearing between users.
TPresenceGraph BuildPresenceGraph(const TPresenceShape& s) {
  TPresenceGraph g;
  const uint32_t n = s.users;
  g.lists.resize(n);
  g.watchers.assign(n, 0);
  if (n < 2) return g;
  std::mt19937_64 rng(s.seed);
  const uint32_t hub_watchers = std::min(s.hub_watchers, n - 1);
  // Random contacts are drawn among users 1..n-1, so user 0's watchers are
  // exactly the ones chosen for it.
  std::vector<uint32_t> mark(n, 0);
  for (uint32_t u = 0; u < n; ++u) {
    std::vector<uint32_t>& list = g.lists[u];
    const uint32_t span = s.max_contacts - s.min_contacts + 1;
    const uint32_t others = n - 1 - (u == 0 ? 0 : 1);  // candidates 1..n-1 without u
    uint32_t k = s.min_contacts + static_cast<uint32_t>(rng() % span);
    const bool hub_watcher = u >= 1 && u <= hub_watchers;
    k = std::min(k, others + (hub_watcher ? 1 : 0));
    if (hub_watcher) list.push_back(0);
    const uint32_t stamp = u + 1;
    // Bounded: drawing stops after many misses even if k is not reached.
    for (uint64_t tries = 0; list.size() < k && tries < 64ull * k + 1024; ++tries) {
      const uint32_t v = 1 + static_cast<uint32_t>(rng() % (n - 1));
      if (v == u || mark[v] == stamp) continue;
      mark[v] = stamp;
      list.push_back(v);
    }
    for (uint32_t v : list) ++g.watchers[v];
  }
  return g;
}

std::unique_ptr<TLoadScenario> MakePresenceScenario() { return std::make_unique<TPresenceScenario>(); }

// Returns 2 when dir is not given or the library does not bind, 1 when any account or list failed,
// and 0 otherwise.
int RunPresencePrepare(const TScenarioRun& run) {
  const std::string dir = Option(run.options, "dir", "");
  if (dir.empty()) {
    std::fprintf(stderr, "korvel-load: presence-prepare needs --opt dir=SERVER_DIR\n");
    return 2;
  }
  const std::string db_dir = dir + "/TarvoDB";
  const std::string library = Option(run.options, "base", dir + "/KrvBase32.so");
  std::error_code ec;
  std::filesystem::create_directories(db_dir, ec);
  const TPresenceShape shape = ShapeOf(run.options, run.connections);
  const TPresenceGraph graph = BuildPresenceGraph(shape);

  uint32_t added = 0, existed = 0, failed = 0;
  uint64_t contacts = 0;
  const int64_t start = TLoadWorker::NowNs();
  {
    TTarvoBase base(library);
    if (!base.Bound()) {
      std::fprintf(stderr, "korvel-load: cannot bind the user database library %s\n", library.c_str());
      return 2;
    }
    base.LoadBase(db_dir);
    const TServerParams params = DefaultServerParams();
    const double now = NowUtc();
    for (uint32_t u = 0; u < shape.users; ++u) {
      const std::string name = LoadAccountName(run.settings.prefix, run.first + u);
      TTarvoUser user;
      user.AccountName = TWideStr::FromUtf8(name);
      user.PasswordHash = TWideStr::FromUtf8(Base64Encode(PasswordHash(name, run.settings.password)));
      user.RegDate = now;
      // Result 0 counts as added and 5 as already present, and both still get their contact list
      // written. Any other result is counted as failed and gets no list.
      const uint16_t code = base.AddAccount(user);
      if (code == 0) {
        ++added;
      } else if (code == 5) {
        ++existed;
      } else {
        ++failed;
        continue;
      }
      TTarvoCL list(params);
      list.BeginBatch();  // one serialisation for the whole list
      for (uint32_t v : graph.lists[u]) {
        const std::string contact = LoadAccountName(run.settings.prefix, run.first + v);
        list.AddContactIfMissing({.account = contact, .name = contact});
      }
      list.EndBatch();
      // Counts the contacts the list really holds after AddContactIfMissing, not the graph's list
      // length.
      contacts += list.CountOf(kItemContact);
      if (base.UpdateContactList(name, list.StoredRecord(name)) != 0) ++failed;
    }
  }  // the library writes its tables
  std::printf("prepared: %u accounts added, %u existed, %u failed; %" PRIu64
              " contacts (%u..%u per list); %s is listed by %u users; %.1f s\n",
              added, existed, failed, contacts, shape.min_contacts, shape.max_contacts,
              LoadAccountName(run.settings.prefix, run.first).c_str(),
              graph.watchers.empty() ? 0 : graph.watchers[0],
              static_cast<double>(TLoadWorker::NowNs() - start) / kSecondNs);
  return failed == 0 ? 0 : 1;
}

// Every worker must accept pconfig and every account must log in, otherwise the run stops with 1
// before measuring.
int RunPresenceMeasure(const TScenarioRun& run) {
  const TPresenceShape shape = ShapeOf(run.options, run.connections);
  const TPresenceGraph graph = BuildPresenceGraph(shape);
  if (!AllAnswered(run.broadcast(ShapeCommand(shape, run.first)), "pconfig")) {
    std::printf("presence: a worker did not take the configuration\n");
    return 1;
  }

  // Everybody logs in and activates presence.
  const auto login = run.broadcast("login");
  const uint64_t ok = Sum(login, "ok");
  std::printf("login: %" PRIu64 " ok, %" PRIu64 " failed\n", ok, Sum(login, "failed"));
  if (!AllAnswered(login, "login") || ok != run.connections) return 1;

  // Activation floods every user with its contacts' presence; the
  // measurements start once nothing more arrives.
  const int64_t settle_start = TLoadWorker::NowNs();
  // Polls pcount every 100 ms. It stops after 500 ms without change, after 120 s, or at the
  // deadline. last_change marks when the count last moved.
  uint64_t last = 0;
  int64_t last_change = settle_start;
  for (int64_t now = settle_start; now - settle_start < 120 * kSecondNs && now < run.settings.deadline_ns;
       now = TLoadWorker::NowNs()) {
    const uint64_t got = Sum(run.broadcast("pcount"), "got");
    if (got != last) {
      last = got;
      last_change = now;
    } else if (now - last_change >= 500 * kMsNs) {
      break;
    }
    SleepMs(100);
  }
  uint64_t edges = 0;
  for (const auto& l : graph.lists) edges += l.size();
  std::printf("activation: %" PRIu64 " contact-online notices for %" PRIu64
              " listed contacts, settled in %.1f s\n",
              last, edges, static_cast<double>(last_change - settle_start) / kSecondNs);

  // (a) One status change of user 0 to its watchers, repeated.
  const uint32_t repeat = static_cast<uint32_t>(std::clamp<uint64_t>(OptionNum(run.options, "repeat", 9), 1, 1000));
  const uint64_t hub_watchers = graph.watchers.empty() ? 0 : graph.watchers[0];
  std::vector<double> delays;
  bool probes_ok = true;
  for (uint32_t r = 0; r < repeat && TLoadWorker::NowNs() < run.settings.deadline_ns; ++r) {
    const std::string tag = "h" + std::to_string(r);
    // Alternating between away and online makes each probe a change from the one before.
    const uint32_t status = r % 2 == 0 ? kStatusAway : kStatusOnline;
    const auto sent = run.broadcast("pprobe user=0 status=" + std::to_string(status) + " tag=" + tag);
    // Exactly one worker holds user 0, so the sum must be 1.
    if (Sum(sent, "sent") != 1) {
      std::printf("probe %u: user 0 is not logged in\n", r + 1);
      probes_ok = false;
      break;
    }
    // Waits up to 10 s for every watcher of user 0 to report this tag.
    const TTagTotal t = AwaitTag(run, tag, hub_watchers, 10 * kSecondNs);
    const double ms = static_cast<double>(t.max_ns) / 1e6;
    std::printf("probe %u: status %u of %s told to %" PRIu64 " of %" PRIu64 " watchers, last after %.2f ms\n",
                r + 1, status, LoadAccountName(run.settings.prefix, run.first).c_str(), t.got, hub_watchers, ms);
    if (t.got != hub_watchers) probes_ok = false;
    delays.push_back(ms);
    SleepMs(100);
  }
  if (!delays.empty()) {
    std::vector<double> sorted = delays;
    std::sort(sorted.begin(), sorted.end());
    std::printf("fan-out: one status change to %" PRIu64
                " online watchers, send to last receipt: median %.2f ms (min %.2f, max %.2f, %zu runs)\n",
                hub_watchers, sorted[sorted.size() / 2], sorted.front(), sorted.back(), sorted.size());
  }

  // (b) Steady churn at rising rates until the server no longer keeps up.
  const std::vector<double> rates = ParseRates(Option(run.options, "rates", "250,500,1000,2000,4000,8000"));
  // Each churn step lasts 1..120 s.
  const double seconds = std::clamp<double>(static_cast<double>(OptionNum(run.options, "seconds", 5)), 1, 120);
  const std::vector<uint64_t> server_pid = OptionNumList(run.options, "server-pid");
  double best_rate = 0, best_notices = 0;
  for (size_t i = 0; i < rates.size() && TLoadWorker::NowNs() < run.settings.deadline_ns; ++i) {
    const std::string tag = "c" + std::to_string(i);
    const size_t workers = login.size();
    char rate_text[32];
    // The total rate is split evenly over the workers. For example, 1000/s over 8 workers sends
    // rate=125.000.
    std::snprintf(rate_text, sizeof rate_text, "%.3f", rates[i] / static_cast<double>(workers));
    const std::optional<double> cpu_before = ProcessCpuSeconds(server_pid);
    const int64_t cpu_start = TLoadWorker::NowNs();
    // Returns only after each worker's churn ends, since OnTick sends the answer.
    const auto churn = run.broadcast("pchurn tag=" + tag + " rate=" + rate_text + " seconds=" + std::to_string(seconds));
    if (!AllAnswered(churn, "pchurn")) {
      std::printf("churn %.0f/s: a worker did not answer\n", rates[i]);
      break;
    }
    const uint64_t sent = Sum(churn, "sent");
    const uint64_t expected = Sum(churn, "expected");
    // Two seconds for the tail of the notices; a server that needs longer
    // does not sustain the rate.
    const TTagTotal t = AwaitTag(run, tag, expected, 2 * kSecondNs);
    const std::optional<double> cpu_after = ProcessCpuSeconds(server_pid);
    std::string cpu_text;
    if (cpu_before && cpu_after) {
      char text[64];
      const double wall = static_cast<double>(TLoadWorker::NowNs() - cpu_start) / kSecondNs;
      // CPU seconds over wall seconds. For example, 3.0 CPU s in 5.0 s prints 60%.
      std::snprintf(text, sizeof text, "; server CPU %.0f%% of one core", 100 * (*cpu_after - *cpu_before) / wall);
      cpu_text = text;
    }
    const double p50 = t.QuantileMs(0.5), p99 = t.QuantileMs(0.99);
    // A step is sustained when every expected notice arrived, at least 95% of rate·seconds changes
    // were sent, and p99 is below 250 ms. For example, 1000/s for 5 s needs 4750 changes sent.
    const bool sustained = t.got == expected && sent >= static_cast<uint64_t>(0.95 * rates[i] * seconds) && p99 < 250;
    std::printf("churn %.0f/s: %" PRIu64 " changes in %.0f s, %" PRIu64 " of %" PRIu64
                " notices (%.0f per second); delay p50 %.2f ms, p99 %.2f ms, max %.2f ms%s: %s\n",
                rates[i], sent, seconds, t.got, expected, static_cast<double>(t.got) / seconds, p50, p99,
                static_cast<double>(t.max_ns) / 1e6, cpu_text.c_str(), sustained ? "sustained" : "not sustained");
    // Rates are tried in order, and the first step that is not sustained ends the search.
    if (!sustained) break;
    best_rate = static_cast<double>(sent) / seconds;
    best_notices = static_cast<double>(t.got) / seconds;
    SleepMs(500);
  }
  std::printf("churn: highest sustained rate %.0f status changes per second (%.0f notices per second)\n",
              best_rate, best_notices);
  // Succeeds only when every probe reached every watcher and at least one churn rate was
  // sustained.
  return probes_ok && best_rate > 0 ? 0 : 1;
}

}  // namespace korvel
