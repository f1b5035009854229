#include "core/u_http_head.h"

#include <http_parser.h>

#include <algorithm>
#include <climits>

namespace korvel {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

const std::string* THttpRequest::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

size_t THttpRequest::HeaderCount(std::string_view lower_name) const {
  return static_cast<size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower_name; }));
}

// http-parser calls back with pieces of the url and of each header name and
// value, as many as the reads split them into; the pieces are appended.
struct THttpHeadReader::TParser {
  http_parser parser;
  THttpHeadReader* owner = nullptr;
  bool in_value = false;  // the last piece was of a value: a name piece starts a header
  bool complete = false;  // on_headers_complete has run

  static THttpRequest& Req(http_parser* p) { return static_cast<TParser*>(p->data)->owner->request_; }

  static int OnUrl(http_parser* p, const char* at, size_t len) {
    Req(p).target.append(at, len);
    return 0;
  }
  static int OnHeaderField(http_parser* p, const char* at, size_t len) {
    auto* self = static_cast<TParser*>(p->data);
    auto& headers = self->owner->request_.headers;
    if (self->in_value || headers.empty()) headers.emplace_back();
    self->in_value = false;
    std::string& name = headers.back().first;
    for (size_t i = 0; i < len; ++i) name += Lower(at[i]);
    return 0;
  }
  static int OnHeaderValue(http_parser* p, const char* at, size_t len) {
    auto* self = static_cast<TParser*>(p->data);
    self->in_value = true;
    self->owner->request_.headers.back().second.append(at, len);
    return 0;
  }
  static int OnHeadersComplete(http_parser* p) {
    auto* self = static_cast<TParser*>(p->data);
    THttpRequest& r = self->owner->request_;
    for (auto& h : r.headers) {
      const std::string_view v = Trim(h.second);
      if (v.size() != h.second.size()) h.second = std::string(v);
    }
    r.method = http_method_str(static_cast<http_method>(p->method));
    r.http_major = p->http_major;
    r.http_minor = p->http_minor;
    r.keep_alive = http_should_keep_alive(p) != 0;
    // The parser sets upgrade only for "Upgrade" with "Connection: upgrade";
    // the caller judges a lone Upgrade header itself.
    r.upgrade = p->upgrade != 0 || r.Header("upgrade") != nullptr;
    // Without a Content-Length the parser leaves ULLONG_MAX there.
    r.has_body = (p->flags & F_CHUNKED) != 0 ||
                 ((p->flags & F_CONTENTLENGTH) != 0 && p->content_length > 0 && p->content_length != ULLONG_MAX);
    self->complete = true;
    // Returning 1 would only skip a body and go on to the next message;
    // pausing stops the parser right at the head's last byte, so what the
    // peer sent after it stays with the caller.
    http_parser_pause(p, 1);
    return 0;
  }

  static const http_parser_settings& Settings() {
    static const http_parser_settings settings = [] {
      http_parser_settings s{};
      s.on_url = OnUrl;
      s.on_header_field = OnHeaderField;
      s.on_header_value = OnHeaderValue;
      s.on_headers_complete = OnHeadersComplete;
      return s;
    }();
    return settings;
  }

  void Init(THttpHeadReader* o) {
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = this;
    owner = o;
    in_value = false;
    complete = false;
  }
};

THttpHeadReader::THttpHeadReader(size_t max_head) : parser_(new TParser), max_head_(max_head) {
  parser_->Init(this);
}

THttpHeadReader::~THttpHeadReader() { delete parser_; }

void THttpHeadReader::Reset() {
  parser_->Init(this);
  request_ = THttpRequest{};
  head_len_ = 0;
  consumed_ = 0;
  state_ = TState::kNeedMore;
}

THttpHeadReader::TState THttpHeadReader::Feed(const char* data, size_t len) {
  if (state_ != TState::kNeedMore) {
    consumed_ = 0;
    return state_;
  }
  // http-parser reads a call with no bytes as the end of the stream.
  if (len == 0) {
    consumed_ = 0;
    return state_;
  }
  // The parser never sees a byte past the limit, so a flood costs no more
  // than a head of max_head bytes.
  const size_t room = max_head_ - head_len_;
  const size_t take = std::min(len, room);
  size_t parsed = take == 0 ? 0 : http_parser_execute(&parser_->parser, &TParser::Settings(), data, take);
  const http_errno err = HTTP_PARSER_ERRNO(&parser_->parser);
  if (parser_->complete) {
    // Paused at the head's final LF, which the parser counts as not parsed.
    parsed += 1;
    head_len_ += parsed;
    consumed_ = parsed;
    const THttpRequest& r = request_;
    state_ = r.http_major == 1 ? TState::kDone : TState::kBad;  // not 0.9, not 2+
    return state_;
  }
  consumed_ = parsed;
  head_len_ += parsed;
  if (err == HPE_HEADER_OVERFLOW) {
    state_ = TState::kTooLarge;  // the parser's own limit, when max_head is above it
  } else if (err != HPE_OK) {
    state_ = TState::kBad;
  } else if (len > room) {
    state_ = TState::kTooLarge;
  }
  return state_;
}

bool HttpHasToken(std::string_view value, std::string_view token) {
  while (true) {
    const size_t comma = value.find(',');
    if (EqualsNoCase(Trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace korvel
