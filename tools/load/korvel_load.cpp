// korvel-load: the load generator of the messaging server's client port.
//
//   korvel-load register --connections 20000 [--admin-key KEY]
//   korvel-load login --connections 19000 --register --hold 30 --server-pid PID
//   korvel-load login --tls --tls-resume --port TLS_PORT --connections 15000
//   korvel-load storm --tls --connections 15000 --port TLS_PORT
//   korvel-load messages --ws --connections 200 --port BROWSER_PORT
//
// A coordinator process forks the workers (load_worker.h), gives each a slice
// of the accounts "<prefix>NNNNNN", runs the phases of the chosen scenario in
// step across all of them and prints what it measured: registrations and
// logins per second, the logged-in connections held, and the server's
// resident memory per connection. Only loopback addresses are used, and the
// whole run ends by its deadline whatever the server does.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/u_tarvo_const.h"
#include "tools/load/load_latency.h"
#include "tools/load/load_messages.h"
#include "tools/load/load_pipeline.h"
#include "tools/load/load_presence.h"
#include "tools/load/load_worker.h"

namespace korvel {
namespace {

// This constant converts between the nanosecond clock used by workers and deadlines and seconds.
constexpr int64_t kSecondNs = 1000000000;
// Descriptors a worker keeps for itself (stdio, epoll, control socket).
constexpr uint32_t kReservedFds = 32;
// This caps the highest account number, first plus connections, and not only the connection count.
constexpr uint32_t kMaxConnections = 4000000;

// ParseOptions fills this structure, main adjusts the deadline, and the coordinator copies
// settings into every worker when it forks.
struct TLoadOptions {
  std::string scenario = "login";
  TLoadSettings settings;
  uint32_t connections = 100;
  uint32_t first = 0;
  bool register_first = false;
  double hold_s = 0;
  uint32_t workers = 1;
  // Spawn divides this total among the workers and rounds up.
  uint32_t concurrency = 256;  // all workers together
  // An empty list means memory is not measured.
  std::vector<pid_t> server_pids;  // several nodes of one service: added up
  double duration_s = 0;       // 0: 120 s plus the hold
  std::vector<std::string> scenario_options;  // --opt KEY=VALUE
};

// ---- Options ------------------------------------------------------------------------

void Usage(FILE* out) {
  std::fputs(
      "usage: korvel-load [register|login|storm|presence-prepare|presence|messages|offline|pipeline] [options]\n"
      "  register             create the accounts (hello with the registration flag, register)\n"
      "  login                log the accounts in and hold them (the default); redirects to\n"
      "                       other loopback nodes are followed (at most 3) and counted\n"
      "  storm                every account connects and logs in at the same moment, as after a\n"
      "                       restart; refused or failed attempts retry with backoff\n"
      "  presence-prepare     server stopped: add the accounts with contact lists to its database\n"
      "  presence             presence fan-out and churn (tools/load/load_presence.h)\n"
      "  messages             routed messages: rate, loss, order, delay (tools/load/load_messages.h)\n"
      "  offline              50 stored messages per account, then log in and fetch (same file)\n"
      "  pipeline             clients that send requests and never read: server memory and\n"
      "                       other clients' pings (tools/load/load_pipeline.h)\n"
      "options:\n"
      "  --port N             the server's client port (7023)\n"
      "  --ports N,N,...      the client ports of several nodes of one service: the accounts'\n"
      "                       logins start at them in turn (account number modulo their count)\n"
      "  --host ADDR          the server's address, inside 127.0.0.0/8 (127.0.0.1)\n"
      "  --connections N      accounts, one connection each (100)\n"
      "  --first N            number of the first account (0)\n"
      "  --prefix TEXT        account names are TEXT followed by six digits (load)\n"
      "  --password TEXT      password of every account (LoadPass1)\n"
      "  --register           login, storm: create the accounts first\n"
      "  --tls                speak TLS (the port is a TLS port; every scenario)\n"
      "  --tls-resume         with --tls: log in once with full handshakes, close, and measure\n"
      "                       the logins that resume the sessions\n"
      "  --ws                 speak as a browser does (the port is the browser port; with --tls,\n"
      "                       its TLS one): upgrade GET /tarvo to a WebSocket, then every BEX\n"
      "                       in masked binary messages (every scenario)\n"
      "  --admin-key KEY      register with the admin key (no limit per address)\n"
      "  --reg-per-address N  registrations per source address without the key (2)\n"
      "  --host-count N       log in from 127.0.0.1 .. 127.0.0.N (20)\n"
      "  --concurrency N      handshakes in flight, all workers together (256)\n"
      "  --hold SECONDS       keep the logged-in connections this long (0)\n"
      "  --workers N          worker processes (1; raised to fit the open-file limit)\n"
      "  --server-pid PID     measure the server's memory (VmRSS) per connection; PID,PID,...\n"
      "                       for several nodes (their memory added up)\n"
      "  --timeout SECONDS    time-out of one handshake (15)\n"
      "  --duration SECONDS   hard limit of the whole run (120 plus the hold)\n"
      "  --opt KEY=VALUE      an option of the scenario (repeatable)\n"
      "  --version            print the version\n"
      "  -h, --help           this text\n",
      out);
}

// Empty text, trailing characters and values above 32 bits are refused. For example, "12x" fails,
// while "70000" passes here and is left to the caller's range check.
bool ParseU32(const char* text, uint32_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > 0xFFFFFFFFul) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// Fractions are allowed, and the range is 0 to 86400 seconds. A NaN fails both comparisons and is
// refused. Callers that need a positive value check for greater than 0 themselves.
bool ParseSeconds(const char* text, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out >= 0 && out <= 86400;
}

// These names take no value. Every other accepted name is in kValueOptions, and a name in neither
// list is refused.
constexpr const char* kFlagOptions[] = {"--register", "--help", "-h", "--version", "--tls", "--tls-resume", "--ws"};
constexpr const char* kValueOptions[] = {
    "--port",       "--ports",       "--host",        "--connections", "--first",   "--prefix",     "--password",
    "--admin-key",  "--reg-per-address", "--host-count", "--concurrency", "--hold", "--workers",
    "--server-pid", "--timeout",     "--opt",         "--duration",
};

bool IsOneOf(const std::string& name, const auto& names) {
  for (const char* n : names) {
    if (name == n) return true;
  }
  return false;
}

// Returns false (after a message) on a bad command line.
bool ParseOptions(int argc, char** argv, TLoadOptions& o) {
  // Only the first argument can name the scenario, and only if it does not start with '-'. Without
  // it, the default is login.
  int i = 1;
  if (i < argc && argv[i][0] != '-') o.scenario = argv[i++];
  for (; i < argc; ++i) {
    std::string name = argv[i];
    std::string value;
    // This accepts the "--port=7023" form. The name is cut at the '=' before it is looked up.
    const size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const bool flag = IsOneOf(name, kFlagOptions);
    // Named before anything else, so that a mistyped option is never taken
    // for one that wants a value.
    if (!flag && !IsOneOf(name, kValueOptions)) {
      // A lone "-" or a word without a dash is reported as an argument, not as an option.
      const bool option = name.size() > 1 && name[0] == '-';
      std::fprintf(stderr, "korvel-load: %s %s\n", option ? "unknown option" : "unexpected argument", name.c_str());
      return false;
    }
    if (flag && eq != std::string::npos) {
      std::fprintf(stderr, "korvel-load: %s takes no value\n", name.c_str());
      return false;
    }
    // The next argument is taken as the value even if it starts with '-'. For example, "--port
    // --tls" gives the port the value "--tls", which fails as a bad value.
    if (eq == std::string::npos && !flag) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "korvel-load: %s needs a value\n", name.c_str());
        return false;
      }
      value = argv[++i];
    }
    const char* v = value.c_str();
    uint32_t n = 0;
    bool ok = true;
    // Help and version end the process at the point where they appear. Options after them are not
    // checked.
    if (name == "--help" || name == "-h") {
      Usage(stdout);
      std::exit(0);
    } else if (name == "--version") {
      std::printf("korvel-load %s\n", kServerVersionText);
      std::exit(0);
    } else if (name == "--register") {
      o.register_first = true;
    } else if (name == "--tls") {
      o.settings.tls = true;
    } else if (name == "--ws") {
      o.settings.ws = true;
    } else if (name == "--tls-resume") {
      o.settings.tls = true;
      o.settings.tls_resume = true;
    } else if (name == "--port") {
      // On failure, n is still stored, but ok being false aborts the parse before the value is
      // used.
      ok = ParseU32(v, n) && n > 0 && n < 65536;
      o.settings.port = static_cast<uint16_t>(n);
    } else if (name == "--ports") {
      o.settings.ports.clear();
      // The bound includes value.size(), so a trailing comma yields an empty last piece that
      // fails. For example, "7023,7024" yields 7023 and then 7024, while "7023," is refused.
      for (size_t at = 0; ok && at <= value.size();) {
        const size_t comma = std::min(value.find(',', at), value.size());
        const std::string one = value.substr(at, comma - at);
        ok = ParseU32(one.c_str(), n) && n > 0 && n < 65536;
        o.settings.ports.push_back(static_cast<uint16_t>(n));
        at = comma + 1;
      }
      // The first listed port also becomes the single port that the startup line prints.
      if (ok) o.settings.port = o.settings.ports.front();
    } else if (name == "--host") {
      in_addr a{};
      ok = inet_pton(AF_INET, v, &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
      o.settings.server_ip = ntohl(a.s_addr);
    } else if (name == "--connections") {
      ok = ParseU32(v, o.connections) && o.connections > 0 && o.connections <= kMaxConnections;
    } else if (name == "--first") {
      // Only the range of first is checked here. first plus connections is checked after the loop.
      ok = ParseU32(v, o.first) && o.first <= kMaxConnections;
    } else if (name == "--prefix") {
      o.settings.prefix = value;
      ok = !value.empty();
    } else if (name == "--password") {
      o.settings.password = value;
      ok = !value.empty();
    } else if (name == "--admin-key") {
      o.settings.admin_key = value;
    } else if (name == "--reg-per-address") {
      ok = ParseU32(v, o.settings.reg_per_address) && o.settings.reg_per_address > 0;
    } else if (name == "--host-count") {
      ok = ParseU32(v, o.settings.host_count) && o.settings.host_count > 0 && o.settings.host_count < 65536;
    } else if (name == "--concurrency") {
      ok = ParseU32(v, o.concurrency) && o.concurrency > 0;
    } else if (name == "--hold") {
      ok = ParseSeconds(v, o.hold_s);
    } else if (name == "--workers") {
      // This bounds the requested count only. main may still raise the number of workers to fit
      // the open-file limit.
      ok = ParseU32(v, o.workers) && o.workers > 0 && o.workers <= 64;
    } else if (name == "--server-pid") {
      // A repeated --server-pid replaces the earlier list rather than adding to it.
      o.server_pids.clear();
      for (size_t at = 0; ok && at <= value.size();) {
        const size_t comma = std::min(value.find(',', at), value.size());
        const std::string one = value.substr(at, comma - at);
        ok = ParseU32(one.c_str(), n) && n > 0;
        o.server_pids.push_back(static_cast<pid_t>(n));
        at = comma + 1;
      }
    } else if (name == "--timeout") {
      double s = 0;
      ok = ParseSeconds(v, s) && s > 0;
      // Seconds are converted to milliseconds, so "15" becomes 15000.
      o.settings.op_timeout_ms = static_cast<uint32_t>(s * 1000);
    } else if (name == "--opt") {
      // A value without '=' is refused. Repeated --opt values accumulate in the order given.
      ok = value.find('=') != std::string::npos;
      o.scenario_options.push_back(value);
    } else if (name == "--duration") {
      ok = ParseSeconds(v, o.duration_s) && o.duration_s > 0;
    }
    if (!ok) {
      std::fprintf(stderr, "korvel-load: bad value for %s: %s\n", name.c_str(), v);
      return false;
    }
  }
  // For example, first 3999990 with 20 connections reaches 4000010 and is refused.
  if (uint64_t{o.first} + o.connections > kMaxConnections) {
    std::fprintf(stderr, "korvel-load: at most %u accounts\n", kMaxConnections);
    return false;
  }
  return true;
}

// ---- Measurements -------------------------------------------------------------------

std::optional<uint64_t> ReadRssKib(pid_t pid) {
  // If the process is gone, the file does not open, no line is read and the result is nullopt.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // strtoull skips the spaces after "VmRSS:" and stops at the " kB" unit, so the value is in
    // KiB.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// The nodes' memory added up; nothing when one of them is gone.
std::optional<uint64_t> ReadRssKib(const std::vector<pid_t>& pids) {
  uint64_t total = 0;
  for (pid_t pid : pids) {
    const std::optional<uint64_t> one = ReadRssKib(pid);
    // One missing node voids the sum, so a partial total is never reported as the service's
    // memory.
    if (!one) return std::nullopt;
    total += *one;
  }
  return total;
}

// One answer line of a worker: its first word and its key=value pairs.
// The answers of all workers to one phase, added up.
struct TPhaseSummary {
  bool complete = true;  // every worker answered
  uint64_t ok = 0, failed = 0, existed = 0;
  double seconds = 0;
  std::map<std::string, uint64_t> causes;  // "cause.X" and "lost.X" keys without the prefix
  uint64_t held = 0, lost = 0;
  uint64_t tls = 0, resumed = 0;  // TLS handshakes, and of them resumed
  uint64_t redirects = 0;         // hello and login redirects followed
  int64_t worst_ns = 0;           // storm: the longest login
  std::map<std::string, uint64_t> retries;  // storm: retried attempts by cause
  std::map<int, uint64_t> latency;          // logins by time bucket (load_latency.h)
};

// A missing answer, or one with another first word, marks the summary incomplete and adds nothing.
// The counters are sums over workers, worst is the maximum, and start and end become the earliest
// and latest times reported.
TPhaseSummary Summarize(const std::vector<std::optional<TWorkerReply>>& answers, std::string_view word) {
  TPhaseSummary s;
  int64_t start = INT64_MAX, end = INT64_MIN;
  for (const auto& a : answers) {
    if (!a || a->word != word) {
      s.complete = false;
      continue;
    }
    s.ok += a->Num("ok");
    s.failed += a->Num("failed");
    s.existed += a->Num("existed");
    s.held += a->Num("held");
    s.lost += a->Num("lost");
    s.tls += a->Num("tls");
    s.resumed += a->Num("resumed");
    s.redirects += a->Num("redirects");
    if (a->values.count("worst")) s.worst_ns = std::max(s.worst_ns, a->SignedNum("worst"));
    if (a->values.count("start")) start = std::min(start, a->SignedNum("start"));
    if (a->values.count("end")) end = std::max(end, a->SignedNum("end"));
    for (const auto& [key, value] : a->values) {
      // Both prefixes feed one map, so the same cause adds up. For example, cause.timeout=3 from
      // one worker and lost.timeout=2 from another give timeout=5.
      for (const char* prefix : {"cause.", "lost."}) {
        if (key.rfind(prefix, 0) == 0) s.causes[key.substr(std::strlen(prefix))] += std::strtoull(value.c_str(), nullptr, 10);
      }
      if (key.rfind("retry.", 0) == 0) s.retries[key.substr(6)] += std::strtoull(value.c_str(), nullptr, 10);
      if (key.rfind("lat.", 0) == 0) {
        // The bucket index is the number after "lat."; LatencyQuantileMs reads the buckets.
        s.latency[std::atoi(key.c_str() + 4)] += std::strtoull(value.c_str(), nullptr, 10);
      }
    }
  }
  // The phase time is the span from the earliest start to the latest end over all workers. For
  // example, start 10 s and end 12.5 s give 2.5 s. Without timestamps it stays 0.
  if (start != INT64_MAX && end >= start) s.seconds = static_cast<double>(end - start) / kSecondNs;
  return s;
}

// Each entry gets a leading space, so the text can follow a colon directly. The order follows the
// sorted map keys.
std::string CausesText(const std::map<std::string, uint64_t>& causes) {
  std::string text;
  for (const auto& [cause, n] : causes) text += " " + cause + "=" + std::to_string(n);
  return text;
}

// ---- Coordinator --------------------------------------------------------------------

class TLoadCoordinator {
 public:
  // Only a reference to the options is kept, so the options must outlive the coordinator. In main,
  // o does.
  explicit TLoadCoordinator(const TLoadOptions& options) : o_(options) {}
  // Shutting down here reaps the workers even when a scenario returns early or Spawn fails midway.
  ~TLoadCoordinator() { Shutdown(); }

  // Forks the workers; false when not one could start.
  bool Spawn(uint32_t workers, std::unique_ptr<TLoadScenario> (*make_scenario)()) {
    // The connections are split as evenly as possible, with earlier workers taking the remainder.
    // For example, 10 connections over 3 workers give counts 4, 3 and 3, with first accounts 0, 4
    // and 7.
    const uint32_t base = o_.connections / workers;
    const uint32_t extra = o_.connections % workers;
    uint32_t first = o_.first;
    TLoadSettings settings = o_.settings;
    // The concurrency share is rounded up and is at least 1. For example, 256 over 3 workers gives
    // 86 each.
    settings.concurrency = std::max<uint32_t>(1, (o_.concurrency + workers - 1) / workers);
    const pid_t parent = getpid();
    // Anything left in stdio buffers would be copied into every child and could be written again
    // by it.
    std::fflush(nullptr);  // nothing buffered may be written twice
    for (uint32_t w = 0; w < workers; ++w) {
      const uint32_t count = base + (w < extra ? 1 : 0);
      int pair[2];
      // With SOCK_CLOEXEC, neither end leaks into programs that a worker might exec.
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
      const pid_t pid = fork();
      if (pid < 0) {
        close(pair[0]);
        close(pair[1]);
        return false;
      }
      if (pid == 0) {
        close(pair[0]);
        // The child inherits the coordinator's ends of the earlier workers' sockets. Keeping them
        // open would stop those workers from seeing end-of-file when the coordinator closes its
        // end.
        for (const TWorker& other : workers_) close(other.fd);
        // A worker never outlives its coordinator.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the coordinator died between fork and prctl, the death signal would never come, so
        // the child checks its parent and leaves at once.
        if (getppid() != parent) _exit(3);
        int code;
        {
          TLoadWorker worker(settings, first, count, pair[1], make_scenario());
          code = worker.Run();
        }
        _exit(code);
      }
      // The parent keeps only its own end, so a dead worker shows up as end-of-file on the
      // coordinator's end.
      close(pair[1]);
      workers_.push_back({pid, pair[0], {}});
      first += count;
    }
    return true;
  }

  // Sends a command to every worker and waits (until the deadline plus a
  // grace) for one answer line from each; a missing answer stays empty.
  std::vector<std::optional<TWorkerReply>> Broadcast(std::string_view command) {
    std::string line(command);
    line += '\n';
    for (TWorker& w : workers_) {
      // A worker that cannot be written to is closed and simply gets no answer in this round.
      if (w.fd >= 0 && write(w.fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        close(w.fd);
        w.fd = -1;
      }
    }
    std::vector<std::optional<TWorkerReply>> answers(workers_.size());
    // Workers get 5 s past the run's deadline to report before the round is abandoned.
    const int64_t give_up = o_.settings.deadline_ns + 5 * kSecondNs;
    while (true) {
      std::vector<pollfd> fds;
      std::vector<size_t> index;
      // Only workers still owing an answer and still connected are polled, so the loop ends once
      // all have answered or dropped out.
      for (size_t i = 0; i < workers_.size(); ++i) {
        if (!answers[i] && workers_[i].fd >= 0) {
          fds.push_back({workers_[i].fd, POLLIN, 0});
          index.push_back(i);
        }
      }
      const int64_t now = TLoadWorker::NowNs();
      if (fds.empty() || now >= give_up) break;
      // The wait is at most 1 s and at least 1 ms. For example, 2.3 s left gives 1000 ms, and 0.4
      // ms left gives 0 + 1 = 1 ms.
      const int wait_ms = static_cast<int>(std::min<int64_t>((give_up - now) / 1000000 + 1, 1000));
      // A signal interrupting poll just starts another round. Other poll errors end the wait with
      // the answers gathered so far.
      if (poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
      for (size_t k = 0; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        TWorker& w = workers_[index[k]];
        char buf[4096];
        const ssize_t n = read(w.fd, buf, sizeof buf);
        // End-of-file or a read error closes the channel, and that worker's answer stays empty.
        if (n <= 0) {
          close(w.fd);
          w.fd = -1;
          continue;
        }
        w.in.append(buf, static_cast<size_t>(n));
        // Only the first complete line becomes the answer. Any text after it stays in w.in.
        if (const size_t eol = w.in.find('\n'); eol != std::string::npos) {
          answers[index[k]] = ParseWorkerReply(std::string_view(w.in).substr(0, eol));
          w.in.erase(0, eol + 1);
        }
      }
    }
    return answers;
  }

  // Tells the workers to quit and waits a bounded time before killing them.
  void Shutdown() {
    for (TWorker& w : workers_) {
      if (w.fd >= 0) {
        (void)!write(w.fd, "quit\n", 5);
        close(w.fd);
        w.fd = -1;
      }
    }
    // The 10 s grace is shared by all workers, not given to each, so a slow first worker shortens
    // the others' wait.
    const int64_t give_up = TLoadWorker::NowNs() + 10 * kSecondNs;
    for (TWorker& w : workers_) {
      while (w.pid > 0) {
        int status = 0;
        const pid_t r = waitpid(w.pid, &status, WNOHANG);
        // Apart from EINTR, a waitpid error such as ECHILD is taken to mean there is nothing left
        // to reap.
        if (r == w.pid || (r < 0 && errno != EINTR)) {
          w.pid = 0;
        } else if (TLoadWorker::NowNs() >= give_up) {
          kill(w.pid, SIGKILL);
          waitpid(w.pid, &status, 0);
          w.pid = 0;
        } else {
          // The coordinator checks again every 10 ms until the worker exits or the grace period
          // ends.
          usleep(10000);
        }
      }
    }
    workers_.clear();
  }

  // Sleeps until the hold is over or the deadline comes, whichever is first.
  void Hold(double seconds) const {
    // The hold is cut at the run's deadline. For example, a 30 s hold with 12 s left to the
    // deadline lasts 12 s.
    const int64_t until = std::min(TLoadWorker::NowNs() + static_cast<int64_t>(seconds * kSecondNs),
                                   o_.settings.deadline_ns);
    for (int64_t now = TLoadWorker::NowNs(); now < until; now = TLoadWorker::NowNs()) {
      // It sleeps in slices of at most 100 ms, rechecking the clock after each.
      usleep(static_cast<useconds_t>(std::min<int64_t>((until - now) / 1000, 100000)));
    }
  }

 private:
  // Each worker entry holds its process id, the coordinator's end of its socket pair (-1 once
  // closed) and any partial reply text.
  struct TWorker {
    pid_t pid;
    int fd;
    std::string in;
  };
  const TLoadOptions& o_;
  std::vector<TWorker> workers_;
};

// ---- Scenarios ------------------------------------------------------------------------

std::unique_ptr<TLoadScenario> HoldScenario() { return std::make_unique<TLoadScenario>(); }

// Prints a phase and tells whether it fully succeeded.
bool ReportPhase(const char* title, const char* unit, const TPhaseSummary& s) {
  // The rate is logins or registrations per second of phase time. For example, 19000 ok in 9.5 s
  // gives 2000 per second.
  const double rate = s.seconds > 0 ? static_cast<double>(s.ok) / s.seconds : 0;
  std::printf("%s: %" PRIu64 " ok, %" PRIu64 " failed", title, s.ok, s.failed);
  if (s.existed != 0) std::printf(" (%" PRIu64 " existed already)", s.existed);
  std::printf(", %.3f s, %.0f %s per second\n", s.seconds, rate, unit);
  if (s.tls != 0) {
    std::printf("%s tls: %" PRIu64 " handshakes (%" PRIu64 " resumed), %.0f handshakes per second\n", title, s.tls,
                s.resumed, s.seconds > 0 ? static_cast<double>(s.tls) / s.seconds : 0);
  }
  if (s.redirects != 0) std::printf("%s redirects: %" PRIu64 " followed\n", title, s.redirects);
  if (!s.latency.empty()) {
    // From the first connect to the login's answer, handshakes included.
    std::printf("%s latency: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, p99.9 %.2f ms\n", title,
                LatencyQuantileMs(s.latency, 0.5), LatencyQuantileMs(s.latency, 0.9),
                LatencyQuantileMs(s.latency, 0.99), LatencyQuantileMs(s.latency, 0.999));
  }
  if (!s.causes.empty()) std::printf("%s failures:%s\n", title, CausesText(s.causes).c_str());
  if (!s.complete) std::printf("%s: a worker did not answer\n", title);
  // Accounts that existed already do not count as failures.
  return s.complete && s.failed == 0;
}

bool RunRegisterPhase(TLoadCoordinator& c) {
  return ReportPhase("register", "registrations", Summarize(c.Broadcast("register"), "register"));
}

int RunRegister(TLoadCoordinator& c, const TLoadOptions&) { return RunRegisterPhase(c) ? 0 : 1; }

int RunLogin(TLoadCoordinator& c, const TLoadOptions& o) {
  bool ok = true;
  // A failed registration is reported, but the logins still run; only the final result carries the
  // failure.
  if (o.register_first) ok = RunRegisterPhase(c);

  if (o.settings.tls_resume) {
    // Sessions to resume: one login with full handshakes, then all close.
    ok = ReportPhase("login (full handshakes)", "logins", Summarize(c.Broadcast("login"), "login")) && ok;
    c.Broadcast("drop");
    c.Hold(1);  // the server notices the closes before the memory is taken
  }
  std::optional<uint64_t> before;
  // The memory is read before the measured logins. For --tls-resume, this is after the first
  // logins were dropped.
  if (!o.server_pids.empty()) before = ReadRssKib(o.server_pids);
  const TPhaseSummary login = Summarize(c.Broadcast("login"), "login");
  ok = ReportPhase("login", "logins", login) && ok;
  std::optional<uint64_t> after;
  if (!o.server_pids.empty()) after = ReadRssKib(o.server_pids);

  if (o.hold_s > 0) {
    c.Hold(o.hold_s);
    // A second reading replaces the first, so the figure covers the connections as they stand
    // after the hold.
    if (!o.server_pids.empty()) after = ReadRssKib(o.server_pids);
  }
  const TPhaseSummary held = Summarize(c.Broadcast("report"), "report");
  std::printf("held: %" PRIu64 " logged-in connections after %.1f s, %" PRIu64 " lost%s%s\n", held.held, o.hold_s,
              held.lost, CausesText(held.causes).c_str(), held.complete ? "" : " (a worker did not answer)");
  ok = ok && held.complete && held.lost == 0;

  if (!o.server_pids.empty()) {
    if (before && after && held.held > 0) {
      // The subtraction is done in double, so shrinking memory gives a negative figure rather than
      // wrapping. For example, 200000 KiB before, 300000 KiB after and 19000 held give 102400000 /
      // 19000 ≈ 5389 bytes.
      const double per = (static_cast<double>(*after) - static_cast<double>(*before)) * 1024.0 /
                         static_cast<double>(held.held);
      std::printf("memory: server %" PRIu64 " KiB before the logins, %" PRIu64
                  " KiB with the connections up: %.0f bytes per connection\n",
                  *before, *after, per);
    } else {
      std::printf("memory: not measured (a server process is gone or no connection held)\n");
    }
  }
  return ok ? 0 : 1;
}

// Everybody at once: the time until all are logged in, the worst single
// login, and what had to be retried. Messages of clients already connected
// during the storm are timed by a messages run beside it (README).
int RunStorm(TLoadCoordinator& c, const TLoadOptions& o) {
  // Registration and the full-handshake round work as in RunLogin. Only the measured phase is
  // "storm", whose workers also report retries and the worst login.
  bool ok = true;
  if (o.register_first) ok = RunRegisterPhase(c);
  if (o.settings.tls_resume) {
    ok = ReportPhase("login (full handshakes)", "logins", Summarize(c.Broadcast("login"), "login")) && ok;
    c.Broadcast("drop");
    c.Hold(1);
  }
  const TPhaseSummary storm = Summarize(c.Broadcast("storm"), "storm");
  ok = ReportPhase("storm", "logins", storm) && ok;
  // The retries are summed across all causes for the summary line. The per-cause counts follow it.
  uint64_t retried = 0;
  for (const auto& [cause, n] : storm.retries) retried += n;
  std::printf("storm: %" PRIu64 " logged in after %.3f s, worst login %.1f ms, %" PRIu64 " attempts retried%s\n",
              storm.ok, storm.seconds, static_cast<double>(storm.worst_ns) / 1e6, retried,
              CausesText(storm.retries).c_str());
  // Leaving at once is an event of its own (every log-off together): a
  // hold keeps it out of the time measured beside the storm.
  if (o.hold_s > 0) c.Hold(o.hold_s);
  const TPhaseSummary held = Summarize(c.Broadcast("report"), "report");
  std::printf("held: %" PRIu64 " logged-in connections after %.1f s, %" PRIu64 " lost%s\n", held.held, o.hold_s,
              held.lost, CausesText(held.causes).c_str());
  // Success needs every phase to succeed and all workers to report, with no connection lost during
  // the hold.
  return ok && held.complete && held.lost == 0 ? 0 : 1;
}

// run drives the phases from the coordinator. make is called in each forked child to build that
// worker's own scenario object.
struct TScenarioEntry {
  const char* name;
  int (*run)(TLoadCoordinator&, const TLoadOptions&);
  std::unique_ptr<TLoadScenario> (*make)();
};

// The scenarios of their own files see the coordinator through TScenarioRun.
TScenarioRun MakeScenarioRun(TLoadCoordinator& c, const TLoadOptions& o) {
  // The lambda keeps a reference to the coordinator, so the TScenarioRun is only valid while the
  // coordinator exists, as it is in these entry functions.
  return {o.settings, o.first, o.connections, o.scenario_options, [&c](std::string_view command) {
            std::vector<std::optional<TWorkerReply>> replies;
            for (auto& a : c.Broadcast(command)) {
              if (a) {
                // Each present reply is copied into a new TWorkerReply with its word and values.
                // Missing ones stay empty so that the positions still match the workers.
                replies.push_back(TWorkerReply{a->word, a->values});
              } else {
                replies.emplace_back();
              }
            }
            return replies;
          }};
}
int RunPresencePrepareEntry(TLoadCoordinator& c, const TLoadOptions& o) {
  return RunPresencePrepare(MakeScenarioRun(c, o));
}
int RunPresenceEntry(TLoadCoordinator& c, const TLoadOptions& o) {
  return RunPresenceMeasure(MakeScenarioRun(c, o));
}
int RunMessagesEntry(TLoadCoordinator& c, const TLoadOptions& o) { return RunMessagesLoad(MakeScenarioRun(c, o)); }
int RunOfflineEntry(TLoadCoordinator& c, const TLoadOptions& o) { return RunOfflineLoad(MakeScenarioRun(c, o)); }
int RunPipelineEntry(TLoadCoordinator& c, const TLoadOptions& o) {
  // Only the first server pid is passed on, and 0 means none was given.
  return RunPipelineLoad(MakeScenarioRun(c, o), o.server_pids.empty() ? 0 : static_cast<uint64_t>(o.server_pids[0]));
}

// Scenarios without per-worker behaviour of their own use HoldScenario, whose default scenario
// object adds nothing.
constexpr TScenarioEntry kScenarios[] = {
    {"register", RunRegister, HoldScenario},
    {"login", RunLogin, HoldScenario},
    {"storm", RunStorm, HoldScenario},
    {"presence-prepare", RunPresencePrepareEntry, HoldScenario},
    {"presence", RunPresenceEntry, MakePresenceScenario},
    {"messages", RunMessagesEntry, MakeMessagesScenario},
    {"offline", RunOfflineEntry, MakeOfflineScenario},
    {"pipeline", RunPipelineEntry, HoldScenario},
};

}  // namespace
}  // namespace korvel

int main(int argc, char** argv) {
  using namespace korvel;
  TLoadOptions o;
  // Every command-line mistake, including an unknown scenario below, ends with status 2.
  if (!ParseOptions(argc, argv, o)) {
    std::fputs("Try 'korvel-load --help'.\n", stderr);
    return 2;
  }
  const TScenarioEntry* scenario = nullptr;
  for (const TScenarioEntry& s : kScenarios) {
    // The names are distinct, so at most one entry matches.
    if (o.scenario == s.name) scenario = &s;
  }
  if (scenario == nullptr) {
    std::fprintf(stderr, "korvel-load: unknown scenario %s\nTry 'korvel-load --help'.\n", o.scenario.c_str());
    return 2;
  }
  // A write to a socket the server closed then fails with EPIPE instead of killing the process.
  // Because this is set before the workers are forked, they inherit it.
  signal(SIGPIPE, SIG_IGN);

  // Every connection is a descriptor: take the whole allowance, and spread
  // the connections so that no worker goes over it.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // The soft limit is raised to the hard one, and the limit is read again because setrlimit may
  // have been refused.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  getrlimit(RLIMIT_NOFILE, &rl);
  // An unlimited allowance is treated as 1 << 20 = 1048576 descriptors.
  const uint64_t fd_limit = rl.rlim_cur == RLIM_INFINITY ? 1u << 20 : rl.rlim_cur;
  if (fd_limit <= kReservedFds + 1) {
    std::fprintf(stderr, "korvel-load: the open-file limit (%" PRIu64 ") is too small\n", fd_limit);
    return 2;
  }
  // For example, a limit of 65536 leaves 65504 connections per worker, so 200000 connections need
  // 4 workers even if --workers asked for fewer.
  const uint64_t per_worker = fd_limit - kReservedFds;
  uint32_t workers = std::max<uint32_t>(o.workers, static_cast<uint32_t>((o.connections + per_worker - 1) / per_worker));
  // There are never more workers than connections, so no worker gets zero accounts.
  workers = std::min(workers, o.connections);

  const double duration = o.duration_s > 0 ? o.duration_s : 120 + o.hold_s;
  // The deadline is absolute and is set before Spawn, so every worker copies the same end time.
  o.settings.deadline_ns = TLoadWorker::NowNs() + static_cast<int64_t>(duration * 1e9);

  char host[INET_ADDRSTRLEN];
  const in_addr server{htonl(o.settings.server_ip)};
  inet_ntop(AF_INET, &server, host, sizeof host);
  // The range shows the first and last account names, from first to first + connections - 1.
  std::printf("korvel-load %s: %u accounts %s..%s, %u worker%s, %u source addresses, %s%s:%u, limit %.0f s\n",
              scenario->name, o.connections, LoadAccountName(o.settings.prefix, o.first).c_str(),
              LoadAccountName(o.settings.prefix, o.first + o.connections - 1).c_str(), workers,
              workers == 1 ? "" : "s", o.settings.host_count,
              o.settings.ws ? (o.settings.tls ? "wss://" : "ws://") : "", host, o.settings.port, duration);

  int code;
  {
    TLoadCoordinator coordinator(o);
    // If Spawn fails, the coordinator's destructor still reaps any workers already started before
    // the status 2 exit.
    if (!coordinator.Spawn(workers, scenario->make)) {
      std::fprintf(stderr, "korvel-load: cannot start the workers: %s\n", std::strerror(errno));
      return 2;
    }
    code = scenario->run(coordinator, o);
  }
  std::printf("result: %s\n", code == 0 ? "ok" : "failed");
  return code;
}
