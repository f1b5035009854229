/*
 * Runs one worker's share of the load test: a single epoll loop reads line commands from the
 * control socket, starts a phase (register, login or storm) over its slice of accounts, and drives
 * each account's non-blocking connection through connect, optional TLS, optional WebSocket upgrade
 * and the BEX exchange kept in TLoadConnection. Run repeats StartMore, a bounded epoll wait, event
 * dispatch, a timeout Sweep, CheckPhaseDone and the scenario's tick. Every end of a connection
 * that was set up goes through Finish, which updates in_flight_, logged_in_, the phase tally and
 * the lost counters, then closes the socket and resets the slot. A phase answers its counter line
 * once every slot was started, nothing is in flight and no storm retry is waiting.
 */
#include "tools/load/load_worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/u_tarvo_utils.h"
#include "tools/load/load_latency.h"

namespace korvel {

namespace {

// Tags the control socket in epoll. A connection tag's low half is a slot below count_, so it is
// never all ones and cannot collide with this tag.
constexpr uint64_t kControlTag = ~uint64_t{0};
constexpr int64_t kMs = 1000000;
// Handshake time-outs are checked at most this often, not on every turn.
constexpr int64_t kSweepEveryNs = 200 * kMs;
// Caps each epoll wait so the deadline, StartMore and the scenario tick get a turn even when
// nothing arrives.
constexpr int kMaxWaitMs = 50;
// Storm retries: the first pause, and the longest, as real clients back off.
constexpr int64_t kFirstRetryNs = 100 * kMs;
constexpr int64_t kMaxRetryNs = 3000 * kMs;

// High half is the connection's generation, low half the slot; OnEvent compares both, so events of
// a socket closed and replaced in the same slot are dropped.
uint64_t Tag(const TLoadConnection& c, uint32_t slot) { return uint64_t{c.generation} << 32 | slot; }

// Each counter becomes " <prefix><cause>=<n>" in the map's sorted order, with a leading space; an
// empty map gives an empty string. Example: {"timeout": 3} with "cause." gives " cause.timeout=3".
std::string CountersText(const std::map<std::string, uint32_t>& causes, std::string_view prefix) {
  std::string text;
  for (const auto& [cause, n] : causes) {
    text += " ";
    text += prefix;
    text += cause;
    text += "=" + std::to_string(n);
  }
  return text;
}

// "a.b.c.d:port", the Host of an upgrade request.
std::string AddressText(uint32_t ip, uint16_t port) {
  char host[32];
  std::snprintf(host, sizeof host, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF, port);
  return host;
}

}  // namespace

TLoadWorker::TLoadWorker(const TLoadSettings& settings, uint32_t first_account, uint32_t count, int control_fd,
                         std::unique_ptr<TLoadScenario> scenario)
    : settings_(settings),
      first_(first_account),
      count_(count),
      control_fd_(control_fd),
      scenario_(scenario ? std::move(scenario) : std::make_unique<TLoadScenario>()),
      conns_(new TLoadConnection[count]) {
  // The password hash is the only costly part of a login proof and never
  // changes: made once per account, before any timing starts.
  accounts_.resize(count);
  // Slot i belongs to account first_ + i everywhere in the worker.
  for (uint32_t i = 0; i < count; ++i) {
    TLoadAccount& a = accounts_[i];
    a.name = LoadAccountName(settings_.prefix, first_ + i);
    const std::string hash = PasswordHash(a.name, settings_.password);
    // Copies at most the size of the fixed hash field; a longer hash is cut to fit.
    std::copy_n(hash.data(), std::min<size_t>(hash.size(), a.hash.size()), a.hash.begin());
  }
  if (settings_.ws) ws_host_ = AddressText(settings_.server_ip, settings_.port);  // --ports: per connection
  if (settings_.tls) {
    // A throw-away certificate on loopback: nothing to verify.
    tls_ctx_ = SSL_CTX_new(TLS_client_method());
    if (tls_ctx_ != nullptr) {
      SSL_CTX_set_min_proto_version(tls_ctx_, TLS1_2_VERSION);
      SSL_CTX_set_verify(tls_ctx_, SSL_VERIFY_NONE, nullptr);
      // Partial writes let SSL_write return after part of a buffer, which Flush tracks with
      // c.written.
      SSL_CTX_set_mode(tls_ctx_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
    }
  }
}

TLoadWorker::~TLoadWorker() {
  // Connections go first, while the epoll descriptor and TLS context they used still exist.
  CloseAll();
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (tls_ctx_ != nullptr) SSL_CTX_free(tls_ctx_);  // the connections hold references of their own
}

int64_t TLoadWorker::NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic nanoseconds, the time base of every deadline and tally in the worker.
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

uint32_t TLoadWorker::SourceAddress(uint32_t slot, bool registration) const {
  const uint32_t index = first_ + slot;
  // The server allows a few registrations per address and hour; without the
  // admin key each small group of accounts registers from an address of its
  // own in 127.1.0.0 and up.
  if (registration && settings_.admin_key.empty()) {
    return 0x7F010000u + index / std::max<uint32_t>(settings_.reg_per_address, 1);
  }
  return 0x7F000001u + index % std::max<uint32_t>(settings_.host_count, 1);
}

// ---- Loop ------------------------------------------------------------------------

int TLoadWorker::Run() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  // Setup failures exit with code 2, before any command is read.
  if (epoll_fd_ < 0) return 2;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kControlTag;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, control_fd_, &ev) != 0) return 2;

  std::vector<epoll_event> events(1024);
  while (!quit_) {
    int64_t now = NowNs();
    if (now >= settings_.deadline_ns) {
      AbortPhase();
      break;
    }
    StartMore(now);
    // Wakes at the earliest of the deadline, 50 ms from now, or the scenario's next turn.
    const int64_t wake = std::min({settings_.deadline_ns, now + kMaxWaitMs * kMs, scenario_->NextTurnNs(now)});
    const int64_t wait_ns = std::max<int64_t>(0, wake - now);
    const timespec wait{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
    // At most 1024 events per turn; the rest stay ready for the next wait. A wait that times out
    // or fails leaves n at or below zero and the loop goes on.
    const int n = epoll_pwait2(epoll_fd_, events.data(), static_cast<int>(events.size()), &wait, nullptr);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kControlTag) {
        OnControl();
      } else {
        OnEvent(events[i].data.u64, events[i].events);
      }
    }
    now = NowNs();
    // last_sweep_ns_ starts at zero, so the first turn sweeps at once.
    if (now - last_sweep_ns_ >= kSweepEveryNs) {
      Sweep(now);
      last_sweep_ns_ = now;
    }
    // Checked on every turn, so a phase is answered in the turn its last connection ended.
    CheckPhaseDone();
    scenario_->OnTick(*this, now);
  }
  CloseAll();
  return 0;
}

void TLoadWorker::OnControl() {
  char buf[512];
  // Zero bytes means the coordinator closed its end; any error other than EINTR also ends the
  // worker.
  const ssize_t n = read(control_fd_, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && errno == EINTR) return;
    quit_ = true;  // the coordinator is gone
    return;
  }
  // A command may arrive split over reads: the unfinished tail waits in control_in_ for its
  // newline, and several complete lines run in order.
  control_in_.append(buf, static_cast<size_t>(n));
  size_t eol;
  while ((eol = control_in_.find('\n')) != std::string::npos) {
    const std::string line = control_in_.substr(0, eol);
    control_in_.erase(0, eol + 1);
    Command(line);
  }
}

void TLoadWorker::Command(std::string_view line) {
  if (line == "register") {
    BeginPhase(TPhase::kRegister);
  } else if (line == "login") {
    BeginPhase(TPhase::kLogin);
  } else if (line == "storm") {
    BeginPhase(TPhase::kStorm);
  } else if (line == "drop") {
    // Drop resets the slots and zeroes in_flight_ and logged_in_, but leaves the phase, its tally
    // and the lost counters as they are.
    CloseAll();
    Answer("drop");
  } else if (line == "report") {
    // held is the connections logged in now; lost counts logged-in connections that ended since
    // the worker started.
    Answer("report held=" + std::to_string(logged_in_) + " lost=" + std::to_string(lost_) +
           CountersText(lost_causes_, "lost."));
  } else if (line == "quit") {
    quit_ = true;
  } else if (!scenario_->OnCommand(*this, line)) {
    Answer("error unknown command");
  }
}

void TLoadWorker::Answer(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = write(control_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the coordinator is gone; it reports the missing line
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void TLoadWorker::BeginPhase(TPhase phase) {
  // One phase at a time: a second phase command is refused, not queued.
  if (phase_ != TPhase::kNone) {
    Answer("error a phase is running");
    return;
  }
  phase_ = phase;
  tally_ = TLoadTally{};
  // start and end begin equal, so a phase that starts nothing reports a zero span.
  tally_.start_ns = tally_.end_ns = NowNs();
  next_ = 0;
  retry_slots_.clear();
  // Attempt counts start over, so storm backoff and first_start_ns begin afresh each phase.
  for (uint32_t i = 0; i < count_; ++i) {
    conns_[i].attempts = 0;
    conns_[i].retry_at_ns = 0;
  }
}

void TLoadWorker::CheckPhaseDone() {
  // Done only when every slot was taken, no socket is in a handshake and no storm retry is
  // pending.
  if (phase_ == TPhase::kNone || next_ < count_ || in_flight_ != 0 || !retry_slots_.empty()) return;
  // Any phase other than register or storm is named login.
  const char* name = phase_ == TPhase::kRegister ? "register" : phase_ == TPhase::kStorm ? "storm" : "login";
  phase_ = TPhase::kNone;
  Answer(std::string(name) + " ok=" + std::to_string(tally_.ok) + " failed=" + std::to_string(tally_.failed) +
         " existed=" + std::to_string(tally_.existed) + " start=" + std::to_string(tally_.start_ns) +
         " end=" + std::to_string(tally_.end_ns) + " tls=" + std::to_string(tally_.tls) +
         " resumed=" + std::to_string(tally_.resumed) + " redirects=" + std::to_string(tally_.redirects) +
         " worst=" + std::to_string(tally_.worst_ns) +
         CountersText(tally_.causes, "cause.") + CountersText(tally_.retries, "retry.") + LatencyText());
}

std::string TLoadWorker::LatencyText() const {
  std::string text;
  for (const auto& [bucket, n] : tally_.latency) {
    // One " lat.<bucket>=<n>" per bucket, in ascending bucket order.
    text += " lat." + std::to_string(bucket) + "=" + std::to_string(n);
  }
  return text;
}

// The run's deadline: what is still in a handshake or not started fails, and
// the phase is answered so the coordinator can report what was done.
void TLoadWorker::AbortPhase() {
  if (phase_ == TPhase::kNone) return;
  // In a storm Finish tries a retry, but ScheduleRetry refuses once the deadline has passed, so
  // these count as failed.
  for (uint32_t i = 0; i < count_; ++i) {
    TLoadConnection& c = conns_[i];
    if (c.InHandshake()) {
      c.cause = {"deadline"};
      Finish(c, TLoadEvent::kFailed);
    }
  }
  if (!retry_slots_.empty()) {
    // Slots waiting for a storm retry never get one: each counts as one failure.
    tally_.failed += static_cast<uint32_t>(retry_slots_.size());
    tally_.causes["deadline_retrying"] += static_cast<uint32_t>(retry_slots_.size());
    retry_slots_.clear();
  }
  if (next_ < count_) {
    tally_.failed += count_ - next_;
    tally_.causes["not_started"] += count_ - next_;
    // Setting next_ to count_ lets CheckPhaseDone see every slot as started.
    next_ = count_;
  }
  CheckPhaseDone();
}

void TLoadWorker::CloseAll() {
  for (uint32_t i = 0; i < count_ && conns_; ++i) {
    if (conns_[i].fd >= 0) {
      close(conns_[i].fd);
      conns_[i].Reset();
    }
  }
  // Zeroed outright, since every socket they count was just closed; slots in retry_slots_ are left
  // there.
  in_flight_ = 0;
  logged_in_ = 0;
}

// ---- Connections -------------------------------------------------------------------

void TLoadWorker::StartMore(int64_t now) {
  if (phase_ == TPhase::kNone) return;
  // Retries that are due start ahead of fresh slots.
  if (phase_ == TPhase::kStorm) StartRetries(now);
  // A storm is everybody at once, as after a restart.
  const uint32_t limit = phase_ == TPhase::kStorm ? count_ : settings_.concurrency;
  // Register and login keep at most settings_.concurrency handshakes open; slots already past
  // kIdle are skipped without counting.
  while (next_ < count_ && in_flight_ < limit) {
    const uint32_t slot = next_++;
    // A repeated login phase only logs in what is not logged in already.
    if (conns_[slot].step != TLoadStep::kIdle) continue;
    StartConnection(slot, now);
  }
}

void TLoadWorker::StartRetries(int64_t now) {
  if (retry_slots_.empty()) return;
  // An attempt that fails at once schedules itself again: work on a copy.
  std::vector<uint32_t> waiting;
  // Swapping leaves retry_slots_ empty for StartConnection to refill; slots not yet due are put
  // back in their old order.
  waiting.swap(retry_slots_);
  for (const uint32_t slot : waiting) {
    if (conns_[slot].retry_at_ns <= now) {
      conns_[slot].retry_at_ns = 0;
      StartConnection(slot, now);
    } else {
      retry_slots_.push_back(slot);
    }
  }
}

bool TLoadWorker::ScheduleRetry(TLoadConnection& c, const std::string& cause, int64_t now) {
  // Outside a storm, or past the deadline, the failure is final and the caller counts it.
  if (phase_ != TPhase::kStorm || now >= settings_.deadline_ns) return false;
  tally_.retries[cause]++;
  const uint32_t slot = c.account;
  // Doubling pauses with a spread, so that the retries do not come back as
  // one wave.
  const int64_t base = std::min<int64_t>(kMaxRetryNs, kFirstRetryNs << std::min<uint32_t>(c.attempts - 1, 5));
  // spread is 0..999, fixed for a given slot and attempt number.
  const uint64_t spread = (uint64_t{slot} * 2654435761u + c.attempts * 40503u) % 1000;
  // The pause is base/2 plus up to 0.999 of base, so between half and one and a half times base.
  // Example: slot 0, first attempt: base 100 ms, spread 40503 % 1000 = 503, pause 50 + 50.3 =
  // 100.3 ms; from the sixth attempt base stays at 3000 ms.
  c.retry_at_ns = now + base / 2 + static_cast<int64_t>(static_cast<uint64_t>(base) * spread / 1000);
  retry_slots_.push_back(slot);
  return true;
}

void TLoadWorker::StartConnection(uint32_t slot, int64_t now, bool redirected) {
  TLoadConnection& c = conns_[slot];
  const bool registration = phase_ == TPhase::kRegister;
  // A redirected hop keeps the slot's state, attempts and first start; only the step is rewound.
  if (redirected) {
    c.step = TLoadStep::kConnecting;
  } else {
    c.Begin(slot, registration);
    // first_start_ns is set only on the first attempt, so storm latencies include every retry.
    if (c.attempts++ == 0) c.first_start_ns = now;
  }
  auto fail = [&](const char* what, int fd) {
    // errno is read before close, which could change it.
    const std::string cause = TLoadCause{what, errno}.Text();
    if (fd >= 0) close(fd);
    c.Reset();
    // These failures come before in_flight_ is raised, so only the tally changes; the fd is closed
    // and the slot reset either way.
    if (ScheduleRetry(c, cause, now)) return;
    tally_.failed++;
    tally_.causes[cause]++;
    tally_.end_ns = now;
  };

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket_errno", -1);
  const int one = 1;
  // The port is chosen at connect time for the whole 4-tuple, so one source
  // address is not limited to one ephemeral range for all destinations.
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Register and login may bind different source addresses for the same slot.
  local.sin_addr.s_addr = htonl(SourceAddress(slot, registration));
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind_errno", fd);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  // A redirect's address wins over the configured server and the slot's first port.
  remote.sin_addr.s_addr = htonl(c.redirect_port != 0 ? c.redirect_ip : settings_.server_ip);
  remote.sin_port = htons(c.redirect_port != 0 ? c.redirect_port : settings_.FirstPort(first_ + slot));
  // Non-blocking: EINPROGRESS is the normal answer, and the outcome arrives as EPOLLOUT or an
  // error event.
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
    return fail("connect_errno", fd);
  }
  // Edge-triggered with both directions from the start: no epoll_ctl per step.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = Tag(c, slot);
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return fail("epoll_errno", fd);
  // The fd and in_flight_ are set only once the socket is in the epoll set; from here every end
  // goes through Finish.
  c.fd = fd;
  // Each hop, redirects included, gets its own time-out window, checked by Sweep.
  c.deadline_ns = now + int64_t{settings_.op_timeout_ms} * kMs;
  ++in_flight_;
  if (tls_ctx_ != nullptr) {
    c.ssl = SSL_new(tls_ctx_);
    if (c.ssl == nullptr || SSL_set_fd(c.ssl, fd) != 1) {
      c.cause = {"tls_setup"};
      // Finish closes the fd and gives back the in_flight_ just taken.
      Finish(c, TLoadEvent::kFailed);
      return;
    }
    SSL_set_connect_state(c.ssl);
    // With resumption on, a session kept after an earlier login is offered again.
    if (settings_.tls_resume && c.session != nullptr) SSL_set_session(c.ssl, c.session);
  }
}

void TLoadWorker::TlsHandshake(TLoadConnection& c) {
  // The thread's OpenSSL error queue is emptied first so SSL_get_error reads only this call's
  // outcome.
  ERR_clear_error();
  const int r = SSL_do_handshake(c.ssl);
  if (r != 1) {
    const int error = SSL_get_error(c.ssl, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;  // the next edge goes on
    ERR_clear_error();
    // Any other handshake error ends the connection with whatever event OnClosed gives for its
    // step.
    Finish(c, c.OnClosed());
    return;
  }
  tally_.tls++;
  // Counted only for handshakes that completed.
  tally_.resumed += SSL_session_reused(c.ssl) == 1;
  Connected(c);
  // The hello or upgrade just queued is written at once.
  if (!Flush(c)) Finish(c, c.OnClosed());
}

void TLoadWorker::Connected(TLoadConnection& c) {
  if (!settings_.ws) {
    // Plain connections: the hello OnConnected queues goes out on the caller's Flush.
    c.OnConnected(accounts_[c.account]);
    return;
  }
  c.ws = std::make_unique<TLoadWs>();
  // The Host names where this socket goes: the shared server address, the slot's first port with
  // --ports, or the redirect target.
  if (c.redirect_port == 0 && settings_.ports.empty()) {
    c.ws->QueueRaw(c.ws->upgrade.Request(ws_host_, rng_));
  } else if (c.redirect_port == 0) {
    const uint16_t port = settings_.FirstPort(first_ + c.account);
    c.ws->QueueRaw(c.ws->upgrade.Request(AddressText(settings_.server_ip, port), rng_));
  } else {
    c.ws->QueueRaw(c.ws->upgrade.Request(AddressText(c.redirect_ip, c.redirect_port), rng_));
  }
  // OnConnected waits until FeedWs sees the server accept the upgrade.
  c.step = TLoadStep::kWsUpgrade;
}

bool TLoadWorker::FeedWs(TLoadConnection& c, char* data, size_t len) {
  TLoadWs& ws = *c.ws;
  if (!ws.upgraded) {
    const TWsUpgrade::TState state = ws.upgrade.Feed(data, len);
    // An incomplete answer stays with the upgrade parser until more bytes come.
    if (state == TWsUpgrade::TState::kNeedMore) return true;
    if (state == TWsUpgrade::TState::kRefused) {
      const bool status = std::string_view(ws.upgrade.Error()) == "ws_status";
      // Only a refusal by HTTP status carries a code; other refusals record -1.
      c.cause = {ws.upgrade.Error(), status ? ws.upgrade.Status() : -1};
      Finish(c, TLoadEvent::kFailed);
      return false;
    }
    ws.upgraded = true;
    // Bytes after the upgrade answer in the same read are already frames and are fed on below.
    data += ws.upgrade.Consumed();
    len -= ws.upgrade.Consumed();
    c.OnConnected(accounts_[c.account]);
  }
  auto sink = [&](const TBexView& b) { return OnBex(c, b); };
  const TWsFeedResult r = ws.Feed(data, len, c.framer, sink, rng_);
  // A final event raised by OnBex wins over the frame result.
  if (pending_ != TLoadEvent::kNone) {
    Finish(c, pending_);
    return false;
  }
  switch (r.kind) {
    case TWsFeedResult::TKind::kGoOn:
      return true;
    case TWsFeedResult::TKind::kClosed: {
      // The protocol wants the close answered; the socket goes right after.
      char code[2] = {static_cast<char>(r.code >> 8), static_cast<char>(r.code)};
      ws.QueueControl(TWsOpcode::kClose, std::string_view(code, r.code >= 0 ? 2 : 0), rng_);
      Flush(c);
      const TLoadEvent event = c.OnClosed();
      // Only an outcome other than kDone records ws_close as its cause.
      if (event != TLoadEvent::kDone) c.cause = {"ws_close", r.code};
      Finish(c, event);
      return false;
    }
    case TWsFeedResult::TKind::kBroken:
      c.cause = {r.what, r.code};
      // A broken stream is a lost connection once logged in, a failed attempt before.
      Finish(c, c.step == TLoadStep::kLoggedIn ? TLoadEvent::kLost : TLoadEvent::kFailed);
      return false;
  }
  return true;
}

void TLoadWorker::OnEvent(uint64_t tag, uint32_t events) {
  const auto slot = static_cast<uint32_t>(tag);
  // The control tag's low half is all ones and fails this check as well.
  if (slot >= count_) return;
  TLoadConnection& c = conns_[slot];
  // A socket closed earlier in this batch may have left events behind.
  if (c.fd < 0 || c.generation != static_cast<uint32_t>(tag >> 32)) return;

  if (c.step == TLoadStep::kConnecting) {
    // Still connecting: an error or hangup means the connect failed.
    if (events & (EPOLLERR | EPOLLHUP)) {
      Finish(c, c.OnClosed());
      return;
    }
    // Writable means the connect finished; without EPOLLOUT there is nothing to do yet.
    if (!(events & EPOLLOUT)) return;
    if (c.ssl != nullptr) {
      c.step = TLoadStep::kTlsHandshake;
      TlsHandshake(c);
      // If the handshake ended the connection or still waits, there is nothing to read; otherwise
      // the step has moved on.
      if (c.fd < 0 || c.step == TLoadStep::kTlsHandshake) return;
      // The server's first records may have come with the handshake.
      Read(c, false);
      return;
    }
    Connected(c);
    // The hello or upgrade goes out now; the read check below then takes anything that came with
    // the same edge.
    if (!Flush(c)) {
      Finish(c, c.OnClosed());
      return;
    }
  } else if (c.step == TLoadStep::kTlsHandshake) {
    TlsHandshake(c);
    if (c.fd < 0 || c.step == TLoadStep::kTlsHandshake) return;
    Read(c, false);
    return;
  } else if (events & EPOLLOUT) {
    if (!Flush(c)) {
      Finish(c, c.OnClosed());
      return;
    }
  }
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    // drain is set when the peer closed, so Read goes on until recv reports the end.
    Read(c, (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
  }
}

void TLoadWorker::Read(TLoadConnection& c, bool drain) {
  // Each chunk is handed to the framer or FeedWs before the next read, so one buffer serves every
  // connection.
  char* const buf = read_buf_.data();
  while (true) {
    ssize_t n;
    if (c.ssl != nullptr) {
      ERR_clear_error();
      const int r = SSL_read(c.ssl, buf, static_cast<int>(read_buf_.size()));
      if (r <= 0) {
        const int error = SSL_get_error(c.ssl, r);
        // Nothing more is decrypted until the socket is ready again.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
        ERR_clear_error();
        Finish(c, c.OnClosed());
        return;
      }
      // TLS keeps records of its own: read until it wants the socket.
      drain = true;
      n = r;
    } else {
      n = recv(c.fd, buf, read_buf_.size(), 0);
    }
    if (n > 0) {
      // Cleared per chunk so only events raised by this feed count.
      pending_ = TLoadEvent::kNone;
      if (c.ws) {
        // FeedWs finishes the connection itself when it returns false.
        if (!FeedWs(c, buf, static_cast<size_t>(n))) return;
      } else {
        c.framer.Feed(buf, static_cast<size_t>(n), [&](const TBexView& b) { return OnBex(c, b); });
      }
      if (pending_ != TLoadEvent::kNone) {
        Finish(c, pending_);
        return;
      }
      // Whatever the feed queued goes out before the next read.
      if (!Flush(c)) {
        Finish(c, c.OnClosed());
        return;
      }
      // Edge-triggered: a short read emptied the socket, unless the peer
      // also closed, whose end must still be read.
      if (!drain && static_cast<size_t>(n) < read_buf_.size()) return;
      continue;
    }
    // EINTR retries; EAGAIN means the socket is empty for now.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // Zero bytes (the peer closed) or any other error: OnClosed decides from the step which final
    // event it is.
    Finish(c, c.OnClosed());
    return;
  }
}

TBexOutcome TLoadWorker::OnBex(TLoadConnection& c, const TBexView& bex) {
  // The connection decides what the BEX means for its step; the worker does the counting.
  const TLoadEvent event = c.OnBex(bex, accounts_[c.account], settings_);
  switch (event) {
    case TLoadEvent::kNone:
    case TLoadEvent::kRegistered:  // counted when the server has closed
      return TBexOutcome::Continue();
    case TLoadEvent::kLoggedIn:
      tally_.ok++;
      tally_.end_ns = NowNs();
      // Measured from the first attempt, so a storm login that retried counts its backoff too.
      tally_.worst_ns = std::max(tally_.worst_ns, tally_.end_ns - c.first_start_ns);
      tally_.latency[LatencyBucket(tally_.end_ns - c.first_start_ns)]++;
      if (settings_.tls_resume) c.KeepSession();
      // The connection moves from the handshake count to the held count.
      --in_flight_;
      ++logged_in_;
      scenario_->OnLoggedIn(*this, c);
      return TBexOutcome::Continue();
    case TLoadEvent::kOther:
      scenario_->OnBex(*this, c, bex);
      return TBexOutcome::Continue();
    case TLoadEvent::kRedirect:
    case TLoadEvent::kDone:
    case TLoadEvent::kFailed:
    case TLoadEvent::kLost:
      break;
  }
  // Final events are not finished here, inside the framer's feed; they wait in pending_ for Read
  // or FeedWs to call Finish once the feed returns.
  pending_ = event;
  return TBexOutcome::Close(0);
}

bool TLoadWorker::Flush(TLoadConnection& c) {
  while (true) {
    if (c.writing.empty()) {
      // A new buffer is taken only after the last was fully written, with written counting from
      // zero.
      c.writing = c.ws ? c.ws->TakeWrite(c.framer, rng_) : c.framer.TakeWrite();
      c.written = 0;
      if (c.writing.empty()) return true;
    }
    ssize_t n;
    if (c.ssl != nullptr) {
      ERR_clear_error();
      const int r = SSL_write(c.ssl, c.writing.data() + c.written, static_cast<int>(c.writing.size() - c.written));
      if (r <= 0) {
        const int error = SSL_get_error(c.ssl, r);
        ERR_clear_error();
        // WANT_READ or WANT_WRITE means wait for the next edge; the unsent rest stays in
        // c.writing.
        return error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ;
      }
      n = r;
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
      n = send(c.fd, c.writing.data() + c.written, c.writing.size() - c.written, MSG_NOSIGNAL);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN;  // the rest goes with the next EPOLLOUT edge
    }
    c.written += static_cast<uint32_t>(n);
    // Once fully sent, the buffer is released and its source told, and the loop asks for more.
    if (c.written == c.writing.size()) {
      c.writing = {};
      if (c.ws) {
        c.ws->WriteCompleted();
      } else {
        c.framer.WriteCompleted();
      }
    }
  }
}

void TLoadWorker::Send(TLoadConnection& c, uint16_t type, uint16_t subtype, uint32_t request_id,
                       std::string_view data) {
  // A connection already finished is ignored, so scenarios may send to any slot.
  if (c.fd < 0) return;
  c.framer.Queue(type, subtype, true, request_id, data);
  if (!Flush(c)) Finish(c, c.OnClosed());
}

void TLoadWorker::Finish(TLoadConnection& c, TLoadEvent event) {
  const int64_t now = NowNs();
  // Taken before the socket is reset, since the counts below depend on the step the connection
  // ended in.
  const bool handshake = c.InHandshake();
  switch (event) {
    case TLoadEvent::kRedirect:
      // The same login goes on at the named node: this socket ends, the
      // next one counts as in flight in its place.
      tally_.redirects++;
      // StartConnection raises in_flight_ again once the next socket is set up; if that setup
      // fails, the failure is counted there.
      --in_flight_;
      if (c.fd >= 0) close(c.fd);
      c.Reset();
      // The slot comes from c.account.
      StartConnection(c.account, now, /*redirected=*/true);
      return;
    case TLoadEvent::kDone:
      tally_.ok++;
      // registered_existing adds one for an account the server already had.
      tally_.existed += c.registered_existing;
      tally_.end_ns = now;
      break;
    case TLoadEvent::kFailed:
      // Returns early: in_flight_ drops here and not again below, and a scheduled retry leaves the
      // tally untouched.
      if (handshake && phase_ == TPhase::kStorm) {
        --in_flight_;
        if (c.fd >= 0) close(c.fd);
        const std::string cause = c.cause.Text();
        c.Reset();
        if (ScheduleRetry(c, cause, now)) return;
        tally_.failed++;
        tally_.causes[cause]++;
        tally_.end_ns = now;
        return;
      }
      tally_.failed++;
      tally_.causes[c.cause.Text()]++;
      tally_.end_ns = now;
      break;
    case TLoadEvent::kLost:
      // Lost connections go to the report counters, not the phase tally.
      lost_++;
      lost_causes_[c.cause.Text()]++;
      break;
    default:
      return;  // not a final event
  }
  // One counter is given back, chosen by the step the connection ended in.
  if (handshake) {
    --in_flight_;
  } else if (c.step == TLoadStep::kLoggedIn) {
    --logged_in_;
  }
  if (c.fd >= 0) close(c.fd);  // also takes it out of the epoll set
  c.Reset();
}

void TLoadWorker::Sweep(int64_t now) {
  // No handshake in flight means no deadline to check.
  if (in_flight_ == 0) return;
  for (uint32_t i = 0; i < count_; ++i) {
    TLoadConnection& c = conns_[i];
    if (!c.InHandshake() || c.deadline_ns > now) continue;
    // kRegistered counts as a handshake step here; past its deadline the server did not close
    // after registering.
    c.cause = c.step == TLoadStep::kRegistered ? TLoadCause{"no_close_after_register"}
                                               : TLoadCause{"timeout", -1, false, LoadStepName(c.step)};
    Finish(c, TLoadEvent::kFailed);
  }
}

}  // namespace korvel
