// The head of one HTTP/1.x request, read with http-parser (Debian's
// libhttp-parser: small, strict and allocation-free; the parser state is 32
// bytes and the settings are shared). The browser port reads one head at a
// time: a static file's request or the WebSocket upgrade.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel {

struct THttpRequest {
  std::string method;  // as sent: "GET", "HEAD", ...
  std::string target;  // the request target, as sent
  uint16_t http_major = 0;
  uint16_t http_minor = 0;
  // In the order sent; names lower-cased, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;
  bool keep_alive = false;  // the connection may carry another request
  bool upgrade = false;     // the request asks for another protocol
  bool has_body = false;    // a Content-Length above 0 or a chunked body

  // The first header of that (lower-case) name, or null.
  const std::string* Header(std::string_view lower_name) const;
  // How many headers of that name were sent.
  size_t HeaderCount(std::string_view lower_name) const;
};

class THttpHeadReader {
 public:
  explicit THttpHeadReader(size_t max_head = 8192);
  ~THttpHeadReader();
  THttpHeadReader(const THttpHeadReader&) = delete;
  THttpHeadReader& operator=(const THttpHeadReader&) = delete;

  enum class TState : uint8_t { kNeedMore, kDone, kTooLarge, kBad };

  // Reads bytes of the head. kDone: the head is complete and Request() holds
  // it; Consumed() bytes of this call belonged to it (the rest is what the
  // peer sent after it: a WebSocket's first frames, or the next request).
  // kTooLarge: the head passed max_head bytes. kBad: not an HTTP/1.x request
  // head. Once not kNeedMore, further calls return the same state.
  TState Feed(const char* data, size_t len);
  size_t Consumed() const { return consumed_; }
  const THttpRequest& Request() const { return request_; }
  // Ready for the next request on the same connection.
  void Reset();

 private:
  struct TParser;  // http-parser's state and the field being read
  TParser* parser_;
  size_t max_head_;
  size_t head_len_ = 0;
  size_t consumed_ = 0;
  TState state_ = TState::kNeedMore;
  THttpRequest request_;
};

// True when a comma-separated header value lists token (case-insensitive),
// as "Connection: keep-alive, Upgrade" lists "upgrade".
bool HttpHasToken(std::string_view value, std::string_view token);

}  // namespace korvel
