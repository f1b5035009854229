#include "server/web/u_web_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/u_http_head.h"

namespace korvel {

// Everything from this port only (the page draws pictures on a canvas, so
// no blob: or data: addresses are needed); frame-ancestors keeps other
// sites from framing the page under a visitor's clicks.
const char kWebSecurityHeaders[] =
    "Content-Security-Policy: default-src 'self'; frame-ancestors 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n";

namespace {

// The web client is a handful of small files; anything larger is no part
// of it and is not read into memory.
constexpr off_t kMaxFileSize = 8 << 20;

struct TMime {
  const char* ext;
  const char* type;
};
constexpr TMime kMimeTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".webmanifest", "application/manifest+json"},
    {".txt", "text/plain; charset=utf-8"},
    {".woff2", "font/woff2"},
    {".map", "application/json"},
};

const char* MimeType(std::string_view path) {
  for (const TMime& m : kMimeTypes) {
    std::string_view ext(m.ext);
    if (path.size() > ext.size() && path.substr(path.size() - ext.size()) == ext) return m.type;
  }
  return "application/octet-stream";
}

const char* StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 426: return "Upgrade Required";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// RFC 7231's date, written without the locale.
std::string HttpDate(time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The names the client's files use; anything else (a control byte, a
// backslash, a NUL, a quote) is no file of ours.
bool PlainNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '/';
}

std::string StatusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n";
}

std::string ConnectionHeader(bool keep_alive) {
  return keep_alive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
}

bool ReadWhole(const std::string& path, off_t size, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  return got == out.size();
}

}  // namespace

TWebFiles::TWebFiles(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string TWebFiles::PathFor(std::string_view target) const {
  // The query and fragment do not name a file.
  const size_t end = target.find_first_of("?#");
  if (end != std::string_view::npos) target = target.substr(0, end);
  if (target.empty() || target[0] != '/') return {};
  std::string decoded;
  decoded.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%') {
      if (i + 2 >= target.size()) return {};
      const int hi = HexValue(target[i + 1]);
      const int lo = HexValue(target[i + 2]);
      if (hi < 0 || lo < 0) return {};
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (!PlainNameChar(c)) return {};
    decoded += c;
  }
  if (decoded == "/") decoded = "/index.html";
  // Every segment must be a plain name: no empty one ("//"), none that
  // starts with a dot (".", "..", hidden files).
  size_t pos = 1;
  while (pos <= decoded.size()) {
    size_t slash = decoded.find('/', pos);
    if (slash == std::string::npos) slash = decoded.size();
    if (slash == pos || decoded[pos] == '.') return {};
    pos = slash + 1;
  }
  return root_ + decoded;
}

std::string TWebFiles::Answer(const THttpRequest& request, bool keep_alive) const {
  const bool head_only = request.method == "HEAD";
  if (request.method != "GET" && !head_only) {
    return WebTextResponse(405, "Only GET and HEAD are served here.\n", keep_alive, "Allow: GET, HEAD\r\n");
  }
  const std::string path = PathFor(request.target);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
    return WebTextResponse(404, "Not found.\n", keep_alive);
  }
  // A symbolic link inside the folder may not lead out of it.
  char* real = ::realpath(path.c_str(), nullptr);
  char* real_root = ::realpath(root_.c_str(), nullptr);
  const bool inside = real != nullptr && real_root != nullptr &&
                      std::string_view(real).starts_with(std::string(real_root) + "/");
  std::free(real);
  std::free(real_root);
  if (!inside) return WebTextResponse(404, "Not found.\n", keep_alive);

  // Size and modification time name the version; a changed file gets a new
  // tag, so "no-cache" costs a browser one 304 per file and load.
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_size),
                static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                    static_cast<unsigned long long>(st.st_mtim.tv_nsec));
  std::string head;
  const std::string* if_none = request.Header("if-none-match");
  const bool not_modified = if_none != nullptr && (*if_none == etag || *if_none == "*");
  head = StatusLine(not_modified ? 304 : 200);
  head += "Content-Type: ";
  head += MimeType(path);
  head += "\r\nETag: ";
  head += etag;
  head += "\r\nLast-Modified: " + HttpDate(st.st_mtim.tv_sec);
  head += "\r\nCache-Control: no-cache\r\n";
  head += kWebSecurityHeaders;
  head += ConnectionHeader(keep_alive);
  if (not_modified) {
    head += "\r\n";
    return head;
  }
  std::string body;
  if (!ReadWhole(path, st.st_size, body)) return WebTextResponse(404, "Not found.\n", keep_alive);
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  if (!head_only) head += body;
  return head;
}

std::string WebTextResponse(int status, std::string_view body, bool keep_alive, std::string_view extra_headers) {
  std::string r = StatusLine(status);
  r += "Content-Type: text/plain; charset=utf-8\r\n";
  r += kWebSecurityHeaders;
  r += extra_headers;
  r += ConnectionHeader(keep_alive);
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r += body;
  return r;
}

}  // namespace korvel
