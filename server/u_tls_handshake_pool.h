// TTlsHandshakePool: completes the TLS handshakes of accepted connections on
// a few threads of their own. A full handshake costs a good part of a
// millisecond of CPU; done on the server thread, a crowd of clients
// reconnecting at once would hold every other connection's messages for
// seconds. The pool only runs the key exchange: the connection, with its
// finished TLS object, goes back to the server thread, which keeps all
// protocol state as for a plain connection.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace korvel {

struct TSslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using TSslPtr = std::unique_ptr<SSL, TSslFree>;

// A connection whose handshake is complete: its descriptor and TLS object,
// owned; both are released with it unless taken. One whose handshake failed
// or ran out of time comes back without them (fd -1), so that its owner
// learns it is gone; tag is the owner's, as given to Add.
struct TTlsHandshaken {
  TTlsHandshaken() = default;
  TTlsHandshaken(int descriptor, TSslPtr tls, bool v6, uint64_t owner_tag)
      : fd(descriptor), ssl(std::move(tls)), ipv6(v6), tag(owner_tag) {}
  TTlsHandshaken(TTlsHandshaken&& other) noexcept;
  TTlsHandshaken& operator=(TTlsHandshaken&& other) noexcept;
  ~TTlsHandshaken();
  // The socket for the server thread's io_context; fd is given up.
  asio::ip::tcp::socket TakeSocket(asio::io_context& io);

  int fd = -1;
  TSslPtr ssl;
  bool ipv6 = false;
  uint64_t tag = 0;
};

class TTlsHandshakePool {
 public:
  using TDoneHandler = std::function<void(TTlsHandshaken)>;

  // threads: 0 picks one per core (at most 4). on_done runs on the thread
  // of io for every connection Add took, once its handshake completed or
  // failed; never after the pool is gone.
  TTlsHandshakePool(asio::io_context& io, size_t threads, TDoneHandler on_done);
  // Stops the threads; connections still in a handshake are closed.
  ~TTlsHandshakePool();
  TTlsHandshakePool(const TTlsHandshakePool&) = delete;
  TTlsHandshakePool& operator=(const TTlsHandshakePool&) = delete;

  // Takes an accepted socket (called on the thread of io) and starts its
  // server handshake with ctx; a handshake not done within timeout is
  // dropped. False (and the socket closed) when the pool cannot take it.
  bool Add(asio::ip::tcp::socket socket, SSL_CTX* ctx, std::chrono::seconds timeout, uint64_t tag = 0);

  size_t Threads() const;
  // The pool size an environment or the machine asks for (0 = per core).
  static size_t DefaultThreads();

 private:
  struct TImpl;
  std::shared_ptr<TImpl> impl_;
};

}  // namespace korvel
