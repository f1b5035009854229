#include "tools/load/load_pipeline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/u_redirect.h"
#include "core/u_bex_framer.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "tools/load/load_connection.h"
#include "tools/load/load_options.h"
#include "tools/load/load_worker.h"
#include "tools/load/load_ws.h"

namespace korvel {
namespace {

constexpr int64_t kMs = 1000000;

std::optional<uint64_t> RssKib(uint64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return std::nullopt;
}

// The first wTLD of a type in a block, or nothing.
std::optional<std::string_view> Field(std::string_view data, uint32_t type) {
  TWtldCursor cur(data);
  TWtldItem item;
  while (cur.Next(item)) {
    if (item.type == type) return item.value;
  }
  return std::nullopt;
}

// One blocking client connection; every wait ends by its deadline.
class TPipeClient {
 public:
  TPipeClient() = default;
  TPipeClient(const TPipeClient&) = delete;
  TPipeClient& operator=(const TPipeClient&) = delete;
  ~TPipeClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
  }

  // With a TLS context the connection speaks TLS once connected.
  bool Connect(const TLoadSettings& s, uint32_t source_ip, SSL_CTX* tls, int64_t deadline) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(source_ip);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s.port);
    to.sin_addr.s_addr = htonl(s.server_ip);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) return false;
    if (!Wait(POLLOUT, deadline)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (err != 0) return false;
    if (tls != nullptr && !Handshake(tls, deadline)) return false;
    return !s.ws || Upgrade(s, deadline);
  }

  // Queues one BEX; Write() sends what is queued.
  void Queue(uint16_t type, uint16_t subtype, uint32_t rid, std::string_view data) {
    framer_.Queue(type, subtype, false, rid, data);
  }
  // Writes everything queued, waiting for the socket until the deadline;
  // returns the BEX bytes written (with --ws, without the frame headers).
  size_t Write(int64_t deadline) {
    framer_.Flush();
    const std::string_view bytes = framer_.TakeWrite();
    const size_t done = ws_ ? WriteFrames(bytes, deadline) : WriteAll(bytes, deadline);
    framer_.WriteCompleted();
    return done;
  }
  bool Request(uint16_t type, uint16_t subtype, uint32_t rid, std::string_view data, int64_t deadline) {
    Queue(type, subtype, rid, data);
    return Write(deadline) == kBexHeaderSize + data.size();
  }

  // The next BEX of this kind (others are skipped); false at the deadline
  // or when the server closed.
  bool Await(uint16_t type, uint16_t subtype, int64_t deadline, std::string* data = nullptr) {
    while (true) {
      while (!inbox_.empty()) {
        TTaken b = std::move(inbox_.front());
        inbox_.pop_front();
        if (b.type == type && b.subtype == subtype) {
          if (data != nullptr) *data = std::move(b.data);
          return true;
        }
      }
      char buf[65536];
      short want = 0;
      const ssize_t n = ReadSome(buf, sizeof buf, want);
      if (n <= 0) {
        if (want == 0 || !Wait(want, deadline)) return false;
        continue;
      }
      auto keep = [this](const TBexView& bex) { return Keep(bex); };
      if (!ws_) {
        framer_.Feed(buf, static_cast<size_t>(n), keep);
        continue;
      }
      // Pings are answered as they come; a close or a bad frame ends the wait.
      const TWsFeedResult r = ws_->Feed(buf, static_cast<size_t>(n), framer_, keep, rng_);
      const std::string_view pongs = ws_->TakeWrite(framer_, rng_);
      const bool written = WriteAll(pongs, deadline) == pongs.size();
      ws_->WriteCompleted();
      if (r.kind != TWsFeedResult::TKind::kGoOn || !written) return false;
    }
  }

  enum class TLogIn : uint8_t { kLoggedIn, kRedirected, kFailed };
  // Hello and login; kRedirected with the named loopback node in ip and port
  // when the server sends the account there at hello.
  TLogIn LogIn(const std::string& name, const std::string& password, int64_t deadline, uint32_t& ip, uint16_t& port) {
    std::string reply;
    if (!Request(kBexCommon, kCommonHello, 1, MakeWtld(0x0001, name), deadline) ||
        !Await(kBexCommon, kCommonHelloReply, deadline, &reply)) {
      return TLogIn::kFailed;
    }
    if (Field(reply, 0x0003)) {
      std::string cookie;
      return ReadLoadRedirect(reply, false, ip, port, cookie) == nullptr ? TLogIn::kRedirected : TLogIn::kFailed;
    }
    const auto key = Field(reply, 0x0002);
    if (!key) return TLogIn::kFailed;
    std::string login = MakeWtld(0x0001, name);
    AppendWtld(login, 0x0002, Md5(PasswordHash(name, password) + std::string(*key)));
    if (!Request(kBexCommon, kCommonLogin, 2, login, deadline) ||
        !Await(kBexCommon, kCommonLoginReply, deadline, &reply)) {
      return TLogIn::kFailed;
    }
    // A login redirect is not followed here: the pipelining clients only
    // need to be somewhere, and hello redirects bring them home.
    if (Field(reply, 0x0004)) return TLogIn::kFailed;
    const auto code = Field(reply, 0x0001);
    return !code || (code->size() == 2 && code->at(0) == 0 && code->at(1) == 0) ? TLogIn::kLoggedIn : TLogIn::kFailed;
  }

  // Announces the avatar capability and waits for the own presence it brings.
  bool TakeAvatars(int64_t deadline) {
    std::string info = MakeWtld(0x0001, WordToBytes(static_cast<uint16_t>(TCapability::kAvatars)));
    AppendWtld(info, 0x0002, WordToBytes(1));
    AppendWtld(info, 0x0003, "korvel-load");
    AppendWtld(info, 0x0004, std::string(8, '\1'));
    return Request(kBexPresence, kPresSetClientInfo, 3, info, deadline) &&
           Await(kBexPresence, kPresOwnInfo, deadline);
  }

  // One ping's round trip in ns; nothing when no pong came in time.
  std::optional<int64_t> PingRoundTrip(uint32_t rid, int64_t deadline) {
    const int64_t start = TLoadWorker::NowNs();
    if (!Request(kBexCommon, kCommonPing, rid, {}, deadline) || !Await(kBexCommon, kCommonPong, deadline)) {
      return std::nullopt;
    }
    return TLoadWorker::NowNs() - start;
  }

 private:
  struct TTaken {
    uint16_t type;
    uint16_t subtype;
    std::string data;
  };

  // Every BEX read waits in the inbox for Await.
  TBexOutcome Keep(const TBexView& bex) {
    inbox_.push_back({bex.type, bex.subtype, std::string(bex.data)});
    return TBexOutcome::Continue();
  }

  // Writes bytes, waiting for the socket until the deadline; returns how
  // many it took.
  size_t WriteAll(std::string_view bytes, int64_t deadline) {
    size_t done = 0;
    while (done < bytes.size()) {
      short want = 0;
      const ssize_t n = SendSome(bytes.substr(done), want);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (want == 0 || !Wait(want, deadline)) {
        break;
      }
    }
    return done;
  }

  // Whole BEX as masked binary frames, frame by frame, so that the BEX
  // bytes the socket took can be told exactly.
  size_t WriteFrames(std::string_view bytes, int64_t deadline) {
    size_t done = 0;
    while (!bytes.empty()) {
      const size_t n = WsBexChunk(bytes);
      frame_.clear();
      AppendWsMaskedFrame(frame_, TWsOpcode::kBinary, true, bytes.substr(0, n), rng_.Next32());
      const size_t header = frame_.size() - n;
      const size_t sent = WriteAll(frame_, deadline);
      done += sent > header ? sent - header : 0;
      if (sent < frame_.size()) break;
      bytes.remove_prefix(n);
    }
    std::string().swap(frame_);
    return done;
  }

  // The WebSocket upgrade; frames the server sent behind its 101 are kept.
  bool Upgrade(const TLoadSettings& s, int64_t deadline) {
    ws_ = std::make_unique<TLoadWs>();
    const std::string host = std::to_string(s.server_ip >> 24) + "." + std::to_string((s.server_ip >> 16) & 0xFF) +
                             "." + std::to_string((s.server_ip >> 8) & 0xFF) + "." +
                             std::to_string(s.server_ip & 0xFF) + ":" + std::to_string(s.port);
    const std::string request = ws_->upgrade.Request(host, rng_);
    if (WriteAll(request, deadline) != request.size()) return false;
    while (true) {
      char buf[4096];
      short want = 0;
      const ssize_t n = ReadSome(buf, sizeof buf, want);
      if (n <= 0) {
        if (want == 0 || !Wait(want, deadline)) return false;
        continue;
      }
      const TWsUpgrade::TState state = ws_->upgrade.Feed(buf, static_cast<size_t>(n));
      if (state == TWsUpgrade::TState::kNeedMore) continue;
      if (state == TWsUpgrade::TState::kRefused) return false;
      ws_->upgraded = true;
      const size_t used = ws_->upgrade.Consumed();
      auto keep = [this](const TBexView& bex) { return Keep(bex); };
      return ws_->Feed(buf + used, static_cast<size_t>(n) - used, framer_, keep, rng_).kind ==
             TWsFeedResult::TKind::kGoOn;
    }
  }

  bool Handshake(SSL_CTX* tls, int64_t deadline) {
    ssl_ = SSL_new(tls);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    SSL_set_connect_state(ssl_);
    while (true) {
      const int r = SSL_do_handshake(ssl_);
      if (r == 1) return true;
      const short want = Want(r);
      if (want == 0 || !Wait(want, deadline)) return false;
    }
  }

  // What a TLS call that did not finish waits for; 0 when it failed.
  short Want(int r) const {
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
        return POLLIN;
      case SSL_ERROR_WANT_WRITE:
        return POLLOUT;
      default:
        return 0;
    }
  }

  // Bytes written, or <= 0 with `want` the event to wait for (0: failed).
  ssize_t SendSome(std::string_view bytes, short& want) {
    if (ssl_ != nullptr) {
      const int r = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
      if (r <= 0) want = Want(r);
      return r;
    }
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) want = errno == EAGAIN || errno == EINTR ? POLLOUT : 0;
    return n;
  }

  // Bytes read, or <= 0 with `want` the event to wait for (0: closed or failed).
  ssize_t ReadSome(char* buf, size_t size, short& want) {
    if (ssl_ != nullptr) {
      const int r = SSL_read(ssl_, buf, static_cast<int>(size));
      if (r <= 0) want = Want(r);
      return r;
    }
    const ssize_t n = recv(fd_, buf, size, 0);
    if (n < 0) want = errno == EAGAIN || errno == EINTR ? POLLIN : 0;
    return n;
  }

  bool Wait(short events, int64_t deadline) {
    while (true) {
      const int64_t left = deadline - TLoadWorker::NowNs();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left / kMs + 1, 1000)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  TBexFramer framer_{kClientSideRules};
  std::deque<TTaken> inbox_;
  std::unique_ptr<TLoadWs> ws_;  // with --ws
  TLoadRandom rng_;
  std::string frame_;  // the frame being written
};

// The median of some round trips, in ms; 0 when none came back.
double MedianMs(std::vector<int64_t> ns) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  return static_cast<double>(ns[ns.size() / 2]) / 1e6;
}

// Connects and logs in, following hello redirects to other loopback nodes
// (at most kMaxRedirects, counted in redirects); null when that failed.
std::unique_ptr<TPipeClient> LogInFollowing(const TLoadSettings& s, uint32_t source, SSL_CTX* tls,
                                            const std::string& name, int64_t deadline, uint32_t& redirects) {
  TLoadSettings node = s;  // the node tried; a redirect names the next
  for (uint32_t hop = 0;; ++hop) {
    auto c = std::make_unique<TPipeClient>();
    uint32_t ip = 0;
    uint16_t port = 0;
    if (!c->Connect(node, source, tls, deadline)) return nullptr;
    const TPipeClient::TLogIn r = c->LogIn(name, node.password, deadline, ip, port);
    if (r == TPipeClient::TLogIn::kLoggedIn) return c;
    if (r == TPipeClient::TLogIn::kFailed || hop == client::kMaxRedirects) return nullptr;
    ++redirects;
    node.server_ip = ip;
    node.port = port;
  }
}

std::vector<int64_t> Pings(TPipeClient& c, uint32_t count, uint32_t& rid, int64_t deadline) {
  std::vector<int64_t> out;
  for (uint32_t i = 0; i < count; ++i) {
    if (auto rt = c.PingRoundTrip(++rid, deadline)) out.push_back(*rt);
  }
  return out;
}

}  // namespace

int RunPipelineLoad(const TScenarioRun& run, uint64_t server_pid) {
  const TLoadSettings& s = run.settings;
  const uint64_t requests = std::clamp<uint64_t>(OptionNum(run.options, "requests", 3000), 1, 1000000);
  const size_t picture_size = std::clamp<uint64_t>(OptionNum(run.options, "picture", 32000), 64, 131072 - 64);
  const uint64_t settle_s = std::clamp<uint64_t>(OptionNum(run.options, "settle", 3), 1, 60);
  const uint32_t ping_count = static_cast<uint32_t>(std::clamp<uint64_t>(OptionNum(run.options, "pings", 50), 1, 10000));
  if (run.connections < 2) {
    std::fprintf(stderr, "korvel-load: pipeline needs at least 2 connections (the last one probes)\n");
    return 2;
  }
  const uint32_t pipelining = run.connections - 1;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(nullptr, SSL_CTX_free);
  if (s.tls) {
    // The bench's own throw-away certificate: nothing to verify it against.
    tls.reset(SSL_CTX_new(TLS_client_method()));
    if (!tls) {
      std::fprintf(stderr, "korvel-load: no TLS context\n");
      return 1;
    }
    SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(tls.get(), SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(tls.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }

  // Everybody logs in and takes avatars.
  std::vector<std::unique_ptr<TPipeClient>> clients;
  uint32_t redirects = 0;
  for (uint32_t i = 0; i < run.connections; ++i) {
    const int64_t deadline = std::min(s.deadline_ns, TLoadWorker::NowNs() + int64_t{s.op_timeout_ms} * kMs);
    const uint32_t source = 0x7F000001 + i % std::max<uint32_t>(1, s.host_count);
    const std::string name = LoadAccountName(s.prefix, run.first + i);
    std::unique_ptr<TPipeClient> c = LogInFollowing(s, source, tls.get(), name, deadline, redirects);
    if (!c || !c->TakeAvatars(deadline)) {
      std::printf("pipeline: %s could not log in\n", name.c_str());
      return 1;
    }
    clients.push_back(std::move(c));
  }
  // Account 0's picture is what everybody fetches.
  std::string picture("\x89PNG\r\n\x1A\n", 8);
  picture.resize(picture_size, 'p');
  const std::string hash = Md5(picture);
  {
    const int64_t deadline = std::min(s.deadline_ns, TLoadWorker::NowNs() + int64_t{s.op_timeout_ms} * kMs);
    std::string set = MakeWtld(0x0001, hash);
    AppendWtld(set, 0x0002, picture);
    std::string reply;
    if (!clients[0]->Request(kBexAvatars, kAvSet, 4, set, deadline) ||
        !clients[0]->Await(kBexAvatars, kAvSetReply, deadline, &reply)) {
      std::printf("pipeline: the avatar could not be set\n");
      return 1;
    }
    const auto code = Field(reply, 0x0001);
    if (code && code->size() == 2 && (code->at(0) != 0 || code->at(1) != 0)) {
      std::printf("pipeline: the server refused the avatar (result %u)\n",
                  static_cast<unsigned>(static_cast<uint8_t>(code->at(1))));
      return 1;
    }
  }

  TPipeClient& probe = *clients.back();
  uint32_t rid = 100;
  const int64_t ping_deadline = std::min(s.deadline_ns, TLoadWorker::NowNs() + 30000 * kMs);
  const double before_ms = MedianMs(Pings(probe, ping_count, rid, ping_deadline));

  std::optional<uint64_t> rss_before;
  if (server_pid > 0) rss_before = RssKib(server_pid);
  // Each pipelining client writes its whole burst and reads nothing: what
  // the server does not take stays in the client's socket.
  const std::string fetch = MakeWtld(0x0001, hash);
  uint64_t bytes_sent = 0, bytes_meant = 0;
  for (uint32_t i = 0; i < pipelining; ++i) {
    for (uint64_t k = 0; k < requests; ++k) clients[i]->Queue(kBexAvatars, kAvRequest, 1000 + static_cast<uint32_t>(k), fetch);
    bytes_meant += requests * (kBexHeaderSize + fetch.size());
    bytes_sent += clients[i]->Write(std::min(s.deadline_ns, TLoadWorker::NowNs() + 2000 * kMs));
  }
  // The server takes what it will; the peak of its memory meanwhile.
  uint64_t rss_peak = 0;
  const int64_t settle_end = std::min(s.deadline_ns, TLoadWorker::NowNs() + static_cast<int64_t>(settle_s) * 1000 * kMs);
  while (TLoadWorker::NowNs() < settle_end) {
    if (server_pid > 0) rss_peak = std::max(rss_peak, RssKib(server_pid).value_or(0));
    usleep(100000);
  }
  const std::vector<int64_t> during = Pings(probe, ping_count, rid, std::min(s.deadline_ns, TLoadWorker::NowNs() + 30000 * kMs));
  if (server_pid > 0) rss_peak = std::max(rss_peak, RssKib(server_pid).value_or(0));

  if (redirects != 0) std::printf("pipeline: %u redirects followed at login\n", redirects);
  std::printf("pipeline: %u connections sent %" PRIu64 " of %" PRIu64 " request bytes (%" PRIu64
              " avatar fetches of %zu bytes each) and read nothing\n",
              pipelining, bytes_sent, bytes_meant, requests, picture_size);
  if (server_pid > 0 && rss_before && rss_peak > 0) {
    const double grown = (static_cast<double>(rss_peak) - static_cast<double>(*rss_before)) * 1024.0;
    std::printf("memory: server %" PRIu64 " KiB before, %" PRIu64 " KiB at most after: %.0f bytes per pipelining connection\n",
                *rss_before, rss_peak, grown / pipelining);
  } else {
    std::printf("memory: not measured (no server process)\n");
  }
  std::printf("ping: median %.3f ms before, %.3f ms while they do not read (%zu of %u answered)\n", before_ms,
              MedianMs(during), during.size(), ping_count);
  return during.size() == ping_count ? 0 : 1;
}

}  // namespace korvel
