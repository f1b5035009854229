/*
 * Exchanges bytes with a proxy over its socket, using non-blocking send and recv and waiting with
 * poll until one deadline shared by every call. Each failure is recorded by Fail as a TProxyResult
 * and returns false; the caller then reads it through Failure(), which holds the reason of the
 * most recent failure.
 */
#include "client/u_proxy_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace korvel::client {

bool TProxyIo::Fail(int code, std::string text) {
  failure_ = TProxyResult::Fail(code, std::move(text));
  return false;
}

bool TProxyIo::Wait(short events) {
  for (;;) {
    // The time left is recomputed on each pass; once past the deadline, poll runs once more with
    // no wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
    pollfd p{fd_, events, 0};
    const int r = poll(&p, 1, left <= 0 ? 0 : static_cast<int>(left));
    if (r > 0) return true;  // errors and hang-ups show up in the next call
    // EINTR retries with the shrunken time; a timeout or any other error counts as a timeout.
    if (r == 0 || errno != EINTR) return Fail(kProxyErrTimeout, "timed out waiting for the " + what_);
  }
}

bool TProxyIo::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. Only EAGAIN or EWOULDBLOCK leads to
    // waiting.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(kProxyErrIo, "cannot send to the " + what_ + ": " + std::strerror(errno));
    }
    if (!Wait(POLLOUT)) return false;
  }
  return true;
}

bool TProxyIo::ReadExact(size_t n, std::string& out) {
  char buf[512];
  while (n > 0) {
    // Asks for no more than n bytes, and at most 512 at a time, so a read never goes past what was
    // requested.
    const ssize_t got = recv(fd_, buf, n < sizeof buf ? n : sizeof buf, MSG_DONTWAIT);
    if (got > 0) {
      out.append(buf, static_cast<size_t>(got));
      n -= static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return Fail(kProxyErrClosed, "the " + what_ + " closed the connection before its reply was complete");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return Fail(kProxyErrIo, "cannot read from the " + what_ + ": " + std::strerror(errno));
    }
    if (!Wait(POLLIN)) return false;
  }
  return true;
}

bool TProxyIo::ReadHead(std::string& out, size_t max) {
  // One byte at a time: the head is short and whatever follows it belongs
  // to the tunnel.
  const size_t start = out.size();
  while (out.size() - start < max) {
    if (!ReadExact(1, out)) return false;
    // After each byte, checks whether the last four bytes end the head.
    if (out.size() - start >= 4 && out.compare(out.size() - 4, 4, "\r\n\r\n") == 0) return true;
  }
  return Fail(kProxyErrProtocol, "the " + what_ + " sent a reply head longer than " + std::to_string(max) + " bytes");
}

}  // namespace korvel::client
