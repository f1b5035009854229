#include "server/u_tls_handshake_pool.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/post.hpp>

namespace korvel {

namespace {

using TClock = std::chrono::steady_clock;

// How often a thread looks for handshakes that ran out of time.
constexpr int kSweepMs = 250;
constexpr size_t kMaxThreads = 4;
// How many handshakes a thread works on at once is bounded by the server's
// admission gate (a crowd is handed over a few dozen at a time), not here:
// a limit here would let a few hundred clients that connect and never
// speak hold every slot until their time-out, and nobody else would get in.
// Handshakes yield to the server thread: while a crowd reconnects, the
// messages of connected clients still go out at once.
constexpr int kHandshakeNice = 10;

struct TJob {
  TTlsHandshaken conn;
  TClock::time_point deadline;
  uint32_t events = 0;  // what the descriptor is registered for
};

}  // namespace

TTlsHandshaken::TTlsHandshaken(TTlsHandshaken&& other) noexcept
    : fd(other.fd), ssl(std::move(other.ssl)), ipv6(other.ipv6), tag(other.tag) {
  other.fd = -1;
}

TTlsHandshaken& TTlsHandshaken::operator=(TTlsHandshaken&& other) noexcept {
  if (this != &other) {
    if (fd >= 0) close(fd);
    fd = other.fd;
    other.fd = -1;
    ssl = std::move(other.ssl);
    ipv6 = other.ipv6;
    tag = other.tag;
  }
  return *this;
}

TTlsHandshaken::~TTlsHandshaken() {
  if (fd >= 0) close(fd);
}

asio::ip::tcp::socket TTlsHandshaken::TakeSocket(asio::io_context& io) {
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.assign(ipv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
  if (ec) return asio::ip::tcp::socket(io);  // fd stays ours and is closed with us
  fd = -1;
  return socket;
}

struct TTlsHandshakePool::TImpl {
  struct TWorker {
    int epoll_fd = -1;
    int wake_fd = -1;
    std::mutex mutex;
    std::vector<TJob> incoming;  // handed over by the server thread
    std::deque<TJob> waiting;            // this thread's, in arrival order
    std::unordered_map<int, TJob> jobs;  // in a handshake, by descriptor
    std::thread thread;
  };

  TImpl(asio::io_context& context, TDoneHandler done) : io(context), on_done(std::move(done)) {}

  void Run(TWorker& w);
  void Admit(TWorker& w);
  void Step(TWorker& w, TJob& job);
  void Drop(TWorker& w, int fd);
  // Hands a connection, finished or failed (an empty one with its tag), to
  // the server thread.
  void Hand(TTlsHandshaken conn);
  void Sweep(TWorker& w, TClock::time_point now);

  asio::io_context& io;
  TDoneHandler on_done;
  std::weak_ptr<TImpl> self;
  std::vector<std::unique_ptr<TWorker>> workers;
  std::atomic<bool> stop{false};
  size_t next = 0;  // round robin, server thread only
};

void TTlsHandshakePool::TImpl::Run(TWorker& w) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kHandshakeNice);
  epoll_event events[64];
  auto last_sweep = TClock::now();
  while (!stop.load(std::memory_order_relaxed)) {
    const int n = epoll_wait(w.epoll_fd, events, 64, kSweepMs);
    std::vector<TJob> fresh;
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      fresh.swap(w.incoming);
    }
    for (TJob& job : fresh) w.waiting.push_back(std::move(job));
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == w.wake_fd) {
        uint64_t count;
        (void)!read(w.wake_fd, &count, sizeof count);
        continue;
      }
      auto it = w.jobs.find(events[i].data.fd);
      if (it == w.jobs.end()) continue;
      // A client that closed its side can never finish its handshake.
      if (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        Drop(w, it->first);
      } else {
        Step(w, it->second);
      }
    }
    Admit(w);
    const auto now = TClock::now();
    if (now - last_sweep >= std::chrono::milliseconds(kSweepMs)) {
      Sweep(w, now);
      last_sweep = now;
    }
  }
}

void TTlsHandshakePool::TImpl::Admit(TWorker& w) {
  while (!w.waiting.empty()) {
    TJob job = std::move(w.waiting.front());
    w.waiting.pop_front();
    pollfd p{job.conn.fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) != 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      Hand(TTlsHandshaken(-1, nullptr, false, job.conn.tag));  // gave up waiting
      continue;
    }
    const int fd = job.conn.fd;
    auto [it, inserted] = w.jobs.emplace(fd, std::move(job));
    if (inserted) Step(w, it->second);
  }
}

void TTlsHandshakePool::TImpl::Step(TWorker& w, TJob& job) {
  SSL* ssl = job.conn.ssl.get();
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl);
  if (r == 1) {
    const int fd = job.conn.fd;
    epoll_ctl(w.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    Hand(std::move(job.conn));
    w.jobs.erase(fd);
    return;
  }
  const int error = SSL_get_error(ssl, r);
  uint32_t want = 0;
  if (error == SSL_ERROR_WANT_READ) want = EPOLLIN;
  if (error == SSL_ERROR_WANT_WRITE) want = EPOLLOUT;
  if (want == 0) {
    ERR_clear_error();  // a client that failed its handshake: nothing to report
    Drop(w, job.conn.fd);
    return;
  }
  if (want != job.events) {
    epoll_event ev{};
    ev.events = want | EPOLLRDHUP;
    ev.data.fd = job.conn.fd;
    if (epoll_ctl(w.epoll_fd, job.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, job.conn.fd, &ev) != 0) {
      Drop(w, job.conn.fd);
      return;
    }
    job.events = want;
  }
}

void TTlsHandshakePool::TImpl::Drop(TWorker& w, int fd) {
  epoll_ctl(w.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  auto it = w.jobs.find(fd);
  if (it == w.jobs.end()) return;
  const uint64_t tag = it->second.conn.tag;
  w.jobs.erase(it);  // closes the descriptor and frees the TLS object
  Hand(TTlsHandshaken(-1, nullptr, false, tag));
}

void TTlsHandshakePool::TImpl::Hand(TTlsHandshaken conn) {
  // The connection now belongs to the server thread. Should the pool be
  // gone by the time this runs, the handler's copy closes it.
  asio::post(io, [weak = self, conn = std::move(conn)]() mutable {
    if (std::shared_ptr<TImpl> pool = weak.lock()) pool->on_done(std::move(conn));
  });
}

void TTlsHandshakePool::TImpl::Sweep(TWorker& w, TClock::time_point now) {
  std::vector<int> late;
  for (const auto& [fd, job] : w.jobs) {
    if (job.deadline <= now) late.push_back(fd);
  }
  for (int fd : late) Drop(w, fd);
  std::erase_if(w.waiting, [this, now](const TJob& job) {
    if (job.deadline > now) return false;
    Hand(TTlsHandshaken(-1, nullptr, false, job.conn.tag));
    return true;
  });
}

TTlsHandshakePool::TTlsHandshakePool(asio::io_context& io, size_t threads, TDoneHandler on_done)
    : impl_(std::make_shared<TImpl>(io, std::move(on_done))) {
  impl_->self = impl_;
  if (threads == 0) threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
  for (size_t i = 0; i < threads; ++i) {
    auto w = std::make_unique<TImpl::TWorker>();
    w->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    w->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = w->wake_fd;
    if (w->epoll_fd < 0 || w->wake_fd < 0 || epoll_ctl(w->epoll_fd, EPOLL_CTL_ADD, w->wake_fd, &ev) != 0) {
      if (w->epoll_fd >= 0) close(w->epoll_fd);
      if (w->wake_fd >= 0) close(w->wake_fd);
      continue;
    }
    TImpl::TWorker& ref = *w;
    w->thread = std::thread([impl = impl_.get(), &ref] { impl->Run(ref); });
    impl_->workers.push_back(std::move(w));
  }
}

TTlsHandshakePool::~TTlsHandshakePool() {
  impl_->stop = true;
  for (auto& w : impl_->workers) {
    const uint64_t one = 1;
    (void)!write(w->wake_fd, &one, sizeof one);
  }
  for (auto& w : impl_->workers) {
    if (w->thread.joinable()) w->thread.join();
    w->jobs.clear();
    w->waiting.clear();
    w->incoming.clear();
    close(w->epoll_fd);
    close(w->wake_fd);
  }
}

bool TTlsHandshakePool::Add(asio::ip::tcp::socket socket, SSL_CTX* ctx, std::chrono::seconds timeout,
                            uint64_t tag) {
  if (impl_->workers.empty()) return false;
  asio::error_code ec;
  const bool v6 = socket.local_endpoint(ec).address().is_v6();
  socket.non_blocking(true, ec);
  if (ec) return false;
  // Made here, on the server thread, so that a certificate being replaced
  // on the context never races a new connection's copy of it.
  TSslPtr ssl(SSL_new(ctx));
  if (!ssl) return false;
  const int fd = socket.release(ec);
  if (ec) return false;
  TJob job{TTlsHandshaken(fd, std::move(ssl), v6, tag), TClock::now() + timeout, 0};
  if (SSL_set_fd(job.conn.ssl.get(), fd) != 1) return false;
  SSL_set_accept_state(job.conn.ssl.get());
  // An idle connection gives its record buffers back; writes may complete
  // record by record, as the socket takes them.
  SSL_set_mode(job.conn.ssl.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE);
  // Without read-ahead OpenSSL reads a record's 5-byte header and then its
  // body, two system calls per record plus the one that finds the socket
  // empty; with it, one read takes whatever the socket holds. The buffer is
  // still given back once it is empty, and what it keeps between reads is
  // seen by SSL_has_pending.
  SSL_set_read_ahead(job.conn.ssl.get(), 1);
  TImpl::TWorker& w = *impl_->workers[impl_->next++ % impl_->workers.size()];
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.incoming.push_back(std::move(job));
  }
  const uint64_t one = 1;
  (void)!write(w.wake_fd, &one, sizeof one);
  return true;
}

size_t TTlsHandshakePool::Threads() const { return impl_->workers.size(); }

size_t TTlsHandshakePool::DefaultThreads() {
  // A benchmark knob: how handshakes/s scale with the threads given to them.
  if (const char* env = std::getenv("KORVEL_TLS_THREADS")) {
    const long n = std::strtol(env, nullptr, 10);
    if (n > 0) return std::min<size_t>(static_cast<size_t>(n), 64);
  }
  return 0;
}

}  // namespace korvel
