/*
 * Runs the HTTP CONNECT exchange with a proxy. It builds the request, reads the reply head through
 * TProxyIo, parses the status line and the schemes of Proxy-Authenticate, and judges the result
 * into a TProxyResult. HttpConnectHandshake does one request and reply. A 407 offering Basic, with
 * credentials at hand, comes back as a failure with retry_with_basic set, and the caller then
 * connects again and calls with with_basic true.
 */
#include "client/u_proxy_http.h"

#include <openssl/evp.h>

#include <cctype>

namespace korvel::client {

namespace {

// Upper bound on the reply head handed to ReadHead.
constexpr size_t kMaxHead = 16384;

std::string Base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL, hence the extra
  // byte. "u:p" gets a 5-byte buffer, and the result is cut to the returned n = 4.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view TrimView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string Printable(std::string_view s) {
  std::string out;
  // At most 200 characters, with anything outside printable ASCII shown as '?', before proxy text
  // goes into a message.
  for (const char c : s.substr(0, 200)) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

}  // namespace

std::string EncodeHttpConnect(std::string_view host, uint16_t port, bool with_basic, std::string_view user,
                              std::string_view pass) {
  // Any colon marks an IPv6 literal, which must be bracketed: "::1" and 8080 give "[::1]:8080".
  const bool ipv6 = host.find(':') != std::string_view::npos;
  const std::string authority =
      (ipv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
  std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (with_basic) {
    out += "Proxy-Authorization: Basic " + Base64(std::string(user) + ":" + std::string(pass)) + "\r\n";
  }
  out += "\r\n";
  return out;
}

std::optional<THttpReplyHead> ParseHttpReplyHead(std::string_view head) {
  THttpReplyHead out;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // Checks the status line "HTTP/1.1 407 Proxy Authentication Required": a space at 8, digits at 9
  // to 11, then either the end of the line or a space at 12.
  if (!StartsWithNoCase(line, "HTTP/1.") || line.size() < 12 || line[8] != ' ') return std::nullopt;
  for (size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
  }
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  out.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  out.reason = Printable(TrimView(line.substr(12)));
  // Walks the remaining lines and keeps the first word of each Proxy-Authenticate value. For
  // example, "Proxy-Authenticate: Basic realm=x" gives "Basic"; 19 is the length of that header
  // name.
  while (eol != std::string_view::npos) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (!StartsWithNoCase(line, "Proxy-Authenticate:")) continue;
    const std::string_view value = TrimView(line.substr(19));
    out.auth_schemes.push_back(Printable(value.substr(0, value.find(' '))));
  }
  return out;
}

TProxyResult JudgeHttpReply(const THttpReplyHead& head, bool sent_basic, bool have_credentials) {
  // Any 2xx opens the tunnel, and the default TProxyResult is ok.
  if (head.status >= 200 && head.status < 300) return {};
  const std::string status = std::to_string(head.status) + (head.reason.empty() ? "" : " " + head.reason);
  // Some proxies (tinyproxy) answer wrong credentials with 401, not 407.
  if (sent_basic && (head.status == 401 || head.status == 407)) {
    return TProxyResult::Fail(kProxyErrAuth, "the HTTP proxy refused the user name and password (" + status + ")");
  }
  // A 401 without Basic having been sent, or any other non-2xx status, is a refusal.
  if (head.status != 407) {
    return TProxyResult::Fail(kProxyErrRefused, "the HTTP proxy refused the tunnel (" + status + ")");
  }
  bool basic = false;
  std::string schemes;
  for (const std::string& s : head.auth_schemes) {
    // Only a scheme that is exactly "Basic", in any case, counts.
    if (StartsWithNoCase(s, "Basic") && s.size() == 5) basic = true;
    schemes += (schemes.empty() ? "" : ", ") + s;
  }
  if (!basic) {
    return TProxyResult::Fail(kProxyErrAuth, "the HTTP proxy asks for authentication by " +
                                                 (schemes.empty() ? std::string("an unnamed scheme") : schemes) +
                                                 "; only Basic is supported");
  }
  if (!have_credentials) {
    return TProxyResult::Fail(kProxyErrAuth, "the HTTP proxy wants authentication; give a proxy user and password");
  }
  TProxyResult retry = TProxyResult::Fail(kProxyErrAuth, "the HTTP proxy wants Basic authentication");
  retry.retry_with_basic = true;
  return retry;
}

TProxyResult HttpConnectHandshake(TProxyIo& io, const std::string& host, uint16_t port, bool with_basic,
                                  const std::string& user, const std::string& pass) {
  // The host goes into the request line and the Host header, so CR, LF or a space would break the
  // request.
  if (host.find_first_of("\r\n ") != std::string::npos) {
    return TProxyResult::Fail(kProxyErrAddress, "the server's name cannot go into an HTTP request");
  }
  std::string head;
  // A write or read failure has already recorded its reason in io.
  if (!io.Write(EncodeHttpConnect(host, port, with_basic, user, pass)) || !io.ReadHead(head, kMaxHead)) {
    return io.Failure();
  }
  const auto parsed = ParseHttpReplyHead(head);
  if (!parsed) {
    return TProxyResult::Fail(kProxyErrProtocol, "the HTTP proxy's reply is not HTTP: " +
                                                     Printable(std::string_view(head).substr(0, head.find("\r\n"))));
  }
  // Credentials count as present when either the user or the password is non-empty.
  return JudgeHttpReply(*parsed, with_basic, !user.empty() || !pass.empty());
}

}  // namespace korvel::client
