// The browser port's answers to request heads: the upgrade and each way it
// is refused, the Origin rule, X-Forwarded-For, and the static files with
// attempts to leave their folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/u_http_head.h"
#include "core/u_tarvo_params.h"
#include "core/u_ws_frame.h"
#include "server/web/u_web_files.h"
#include "server/web/u_web_gate.h"
#include "server/web/u_web_origin.h"

namespace korvel {
namespace {

// The whole head goes in as one feed, and the reader must report kDone. If it does not, the
// expectation fails, but whatever request was read is still returned.
THttpRequest Parse(const std::string& head) {
  THttpHeadReader reader;
  EXPECT_EQ(reader.Feed(head.data(), head.size()), THttpHeadReader::TState::kDone) << head;
  return reader.Request();
}

// The expected Sec-WebSocket-Accept value checked in UpgradeFromOwnPage is derived from this key
// by the WebSocket handshake rule.
constexpr char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

// A browser's upgrade from the port's own page, with one line replaced or
// dropped (an empty value drops the header).
std::string Upgrade(const std::string& name = "", const std::string& value = "",
                    const std::string& request_line = "GET /tarvo HTTP/1.1") {
  // In the default headers, Origin matches Host with the same scheme and port 7080, so the default
  // head is an allowed upgrade.
  std::vector<std::pair<std::string, std::string>> h = {
      {"Host", "127.0.0.1:7080"},
      {"Upgrade", "websocket"},
      {"Connection", "Upgrade"},
      {"Sec-WebSocket-Key", kKey},
      {"Sec-WebSocket-Version", "13"},
      {"Sec-WebSocket-Protocol", "tarvo"},
      {"Origin", "http://127.0.0.1:7080"},
  };
  std::string out = request_line + "\r\n";
  bool replaced = false;
  // A header whose name matches is replaced, or dropped when the value is empty. For example,
  // Upgrade("Origin", "") leaves Origin out, and Upgrade("Upgrade", "WebSocket") sends the other
  // case.
  for (auto& [n, v] : h) {
    if (n == name) {
      replaced = true;
      if (value.empty()) continue;
      out += n + ": " + value + "\r\n";
    } else {
      out += n + ": " + v + "\r\n";
    }
  }
  // A name not in the list is appended instead, as with Sec-WebSocket-Extensions. An empty name
  // changes only the request line.
  if (!replaced && !name.empty()) out += name + ": " + value + "\r\n";
  // The blank line ends the head.
  return out + "\r\n";
}

// The code sits at offsets 9 to 11 of the status line. In "HTTP/1.1 404 Not Found", substr(9, 3)
// gives "404". A response shorter than 12 bytes reports 0.
int Status(const std::string& response) {
  if (response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

TWebRequestContext Context(const std::string& peer = "198.51.100.7") {
  // local_port 7080 matches the Host and Origin that Upgrade writes, and requests_before 0 marks
  // the first request on the connection.
  return {.tls = false, .local_port = 7080, .peer_address = peer, .requests_before = 0};
}

TEST(WebGate, UpgradeFromOwnPage) {
  TServerParams params;
  // A null files pointer means no static folder is served.
  const TWebAnswer a = AnswerWebRequest(Parse(Upgrade()), Context(), params, nullptr);
  ASSERT_EQ(a.kind, TWebAnswer::TKind::kUpgrade);
  EXPECT_EQ(Status(a.bytes), 101);
  EXPECT_NE(a.bytes.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << a.bytes;
  EXPECT_NE(a.bytes.find("Sec-WebSocket-Protocol: tarvo\r\n"), std::string::npos);
  // Compression is never agreed to.
  EXPECT_EQ(a.bytes.find("Extensions"), std::string::npos);
  // With no trusted proxies, the client address is the peer itself.
  EXPECT_EQ(a.client_address, "198.51.100.7");
}

TEST(WebGate, HandshakeVariants) {
  struct Case {
    const char* what;
    std::string head;
    int status;  // 101: upgraded
  };
  // Malformed heads get 400, a missing or wrong version or upgrade token gets 426, a wrong method
  // 405, and a foreign origin 403.
  const Case cases[] = {
      {"several subprotocols offered", Upgrade("Sec-WebSocket-Protocol", "chat, tarvo"), 101},
      {"connection token among others", Upgrade("Connection", "keep-alive, Upgrade"), 101},
      {"upgrade token in other case", Upgrade("Upgrade", "WebSocket"), 101},
      {"no Origin: a program, not a page", Upgrade("Origin", ""), 101},
      {"compression offered and declined", Upgrade("Sec-WebSocket-Extensions", "permessage-deflate"), 101},
      {"query after the path", Upgrade("", "", "GET /tarvo?v=1 HTTP/1.1"), 101},
      {"no subprotocol", Upgrade("Sec-WebSocket-Protocol", ""), 400},
      {"another subprotocol", Upgrade("Sec-WebSocket-Protocol", "xmpp"), 400},
      {"version 8", Upgrade("Sec-WebSocket-Version", "8"), 426},
      {"no version", Upgrade("Sec-WebSocket-Version", ""), 426},
      {"no key", Upgrade("Sec-WebSocket-Key", ""), 400},
      {"short key", Upgrade("Sec-WebSocket-Key", "c2hvcnQ="), 400},
      {"no Upgrade header", Upgrade("Upgrade", ""), 426},
      {"Connection without upgrade", Upgrade("Connection", "keep-alive"), 426},
      {"POST", Upgrade("", "", "POST /tarvo HTTP/1.1"), 405},
      {"HTTP/1.0", Upgrade("", "", "GET /tarvo HTTP/1.0"), 400},
      {"page of another site", Upgrade("Origin", "https://evil.example"), 403},
      {"own host, other port", Upgrade("Origin", "http://127.0.0.1:8080"), 403},
      {"own host and port, https", Upgrade("Origin", "https://127.0.0.1:7080"), 403},
      {"opaque origin", Upgrade("Origin", "null"), 403},
      {"Host of another port", Upgrade("Host", "127.0.0.1:9999"), 403},
  };
  TServerParams params;
  for (const Case& c : cases) {
    const TWebAnswer a = AnswerWebRequest(Parse(c.head), Context(), params, nullptr);
    EXPECT_EQ(Status(a.bytes), c.status) << c.what;
    EXPECT_EQ(a.kind == TWebAnswer::TKind::kUpgrade, c.status == 101) << c.what;
    if (c.status != 101) {
      // Every refusal asks for the connection to be closed.
      EXPECT_TRUE(a.close) << c.what;
    }
    // origin_refused is set for the 403 answers only, never for the other refusals.
    EXPECT_EQ(a.origin_refused, c.status == 403) << c.what;
  }
}

TEST(WebGate, ListedOriginsReplaceTheDefault) {
  TServerParams params;
  // Comma-separated. Hosts compare without regard to case, and an explicit :443 equals https's
  // default port.
  params.WebOrigins = "https://chat.example.org, http://localhost:3000";
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://chat.example.org", true},
      {"https://CHAT.example.org:443", true},
      {"http://localhost:3000", true},
      {"http://chat.example.org", false},
      {"https://chat.example.org:8443", false},
      {"http://127.0.0.1:7080", false},  // the port's own page is no longer implied
  };
  for (const Case& c : cases) {
    // The arguments are the origin, the configured list, the Host value, whether TLS is on, and
    // the local port.
    EXPECT_EQ(WebOriginAllowed(c.origin, params.WebOrigins, "127.0.0.1:7080", false, 7080), c.allowed) << c.origin;
    const TWebAnswer a = AnswerWebRequest(Parse(Upgrade("Origin", c.origin)), Context(), params, nullptr);
    EXPECT_EQ(a.kind == TWebAnswer::TKind::kUpgrade, c.allowed) << c.origin;
  }
  // Behind TLS the default port is 443 on both sides.
  EXPECT_TRUE(WebOriginAllowed("https://chat.example.org", "", "chat.example.org", true, 443));
  // An IPv6 host keeps its brackets in both Origin and Host.
  EXPECT_TRUE(WebOriginAllowed("http://[::1]:7080", "", "[::1]:7080", false, 7080));
}

TEST(WebGate, ANodeOfSeveralTakesThePagesOfItsFellowNodes) {
  TServerParams params;
  // The list of nodes' page origins; the trailing comma adds no entry.
  params.ClusterWebOrigins = "http://127.0.0.1:7080,http://127.0.0.2:7080,https://127.0.0.2:7443,";
  struct Case {
    const char* origin;
    const char* web_origins;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.2:7080", "", true},    // the page a fellow node served
      {"https://127.0.0.2:7443", "", true},
      {"http://127.0.0.1:7080", "", true},    // its own, as alone
      {"http://127.0.0.3:7080", "", false},   // no live node
      {"https://evil.example", "", false},
      // Listed origins rule alone, as they do for a server alone.
      {"http://127.0.0.2:7080", "https://chat.example.org", false},
      {"https://chat.example.org", "https://chat.example.org", true},
  };
  for (const Case& c : cases) {
    params.WebOrigins = c.web_origins;
    const TWebAnswer a = AnswerWebRequest(Parse(Upgrade("Origin", c.origin)), Context(), params, nullptr);
    EXPECT_EQ(a.kind == TWebAnswer::TKind::kUpgrade, c.allowed) << c.origin << " with WebOrigins=" << c.web_origins;
  }
}

TEST(WebGate, ForwardedForBelievedFromTrustedProxiesOnly) {
  struct Case {
    const char* what;
    std::string peer;
    std::string trusted;
    std::vector<std::string> forwarded;  // header values, in order
    std::string client;
  };
  const Case cases[] = {
      {"trusted proxy", "127.0.0.1", "127.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
      {"untrusted peer", "198.51.100.7", "127.0.0.1", {"203.0.113.5"}, "198.51.100.7"},
      {"no proxies trusted", "127.0.0.1", "", {"203.0.113.5"}, "127.0.0.1"},
      {"client forges the left part", "127.0.0.1", "127.0.0.1", {"10.9.9.9, 203.0.113.5"}, "203.0.113.5"},
      {"chain of trusted proxies", "127.0.0.1", "127.0.0.1, 10.0.0.0/8", {"203.0.113.5, 10.1.2.3"}, "203.0.113.5"},
      {"several headers", "127.0.0.1", "127.0.0.1, 10.0.0.0/8", {"203.0.113.5", "10.1.2.3"}, "203.0.113.5"},
      {"IPv6 client", "::1", "::1", {"2001:db8::7"}, "2001:db8::7"},
      {"bracketed with port", "127.0.0.1", "127.0.0.1", {"[2001:db8::7]:4711"}, "2001:db8::7"},
      {"garbage", "127.0.0.1", "127.0.0.1", {"not-an-address"}, "127.0.0.1"},
      {"no header", "127.0.0.1", "127.0.0.1", {}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    TServerParams params;
    params.TrustedProxies = c.trusted;
    // Origin is dropped so that the origin rule cannot refuse these heads.
    std::string head = Upgrade("Origin", "");
    // This removes the closing blank line so that the X-Forwarded-For lines go inside the head;
    // the blank line is added back after them.
    head.resize(head.size() - 2);
    for (const std::string& f : c.forwarded) head += "X-Forwarded-For: " + f + "\r\n";
    head += "\r\n";
    const TWebAnswer a = AnswerWebRequest(Parse(head), Context(c.peer), params, nullptr);
    ASSERT_EQ(a.kind, TWebAnswer::TKind::kUpgrade) << c.what;
    EXPECT_EQ(a.client_address, c.client) << c.what;
  }
}

// The Web folder holds a page, a script, a dotfile and a symlink that points to secret.txt outside
// the folder.
class WebFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the XXXXXX in place.
    char tmpl[] = "/tmp/korvel-webfiles-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/Web/js");
    Write("Web/index.html", "<!doctype html><title>k</title>");
    Write("Web/js/app.js", "export const x = 1;\n");
    Write("Web/.hidden", "no");
    Write("secret.txt", "outside");
    std::filesystem::create_symlink(dir_ + "/secret.txt", dir_ + "/Web/link.txt");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  // Builds a fresh TWebFiles for each call and adds a Host line. Each line in extra must end with
  // \r\n.
  std::string Get(const std::string& target, const std::string& extra = "", const std::string& method = "GET") {
    TWebFiles files(dir_ + "/Web");
    const THttpRequest r = Parse(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n");
    return AnswerWebRequest(r, Context(), params_, &files).bytes;
  }
  std::string dir_;
  TServerParams params_;
};

TEST_F(WebFilesTest, ServesFilesWithTypesAndSecurityHeaders) {
  const std::string index = Get("/");
  EXPECT_EQ(Status(index), 200);
  EXPECT_NE(index.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(index.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
  EXPECT_NE(index.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(index.find("Last-Modified: "), std::string::npos);
  EXPECT_TRUE(index.ends_with("<!doctype html><title>k</title>"));
  const std::string js = Get("/js/app.js?v=2");
  EXPECT_NE(js.find("Content-Type: text/javascript; charset=utf-8\r\n"), std::string::npos);

  // The tag names the version: the same one answers 304 without a body.
  const size_t at = js.find("ETag: ");
  ASSERT_NE(at, std::string::npos);
  // Copies the tag from just after "ETag: " (6 characters) up to the line end, quotes included, so
  // it can be sent back verbatim.
  const std::string etag = js.substr(at + 6, js.find("\r\n", at) - at - 6);
  const std::string again = Get("/js/app.js", "If-None-Match: " + etag + "\r\n");
  EXPECT_EQ(Status(again), 304);
  // A 304 ends at the blank line, with no body.
  EXPECT_TRUE(again.ends_with("\r\n\r\n"));
  EXPECT_EQ(Status(Get("/js/app.js", "If-None-Match: \"other\"\r\n")), 200);

  const std::string head = Get("/js/app.js", "", "HEAD");
  EXPECT_EQ(Status(head), 200);
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
  // 20 is the byte length of "export const x = 1;\n". HEAD reports the length without sending the
  // body.
  EXPECT_NE(head.find("Content-Length: 20\r\n"), std::string::npos);
}

TEST_F(WebFilesTest, NothingOutsideTheFolderNorAListing) {
  // These are traversals, encoded dot segments, a dotfile, directories (no listing), an encoded
  // NUL, encoded backslashes, a symlink leaving the folder, a missing file and broken percent
  // escapes. All answer 404.
  const char* refused[] = {
      "/../secret.txt", "/js/../../secret.txt", "/%2e%2e/secret.txt", "/js/%2E%2E/%2e%2e/secret.txt",
      "/..%2fsecret.txt", "/.hidden",           "/js/",                "/js",
      "//etc/passwd",     "/js/app.js%00.html", "/%5c..%5csecret.txt", "/link.txt",
      "/missing.html",    "/%zz",               "/%2",
  };
  for (const char* target : refused) EXPECT_EQ(Status(Get(target)), 404) << target;
  // A request target without a leading slash is not a file either.
  EXPECT_EQ(Status(Get("*")), 404);
  // Only GET and HEAD are served; other methods get 405.
  EXPECT_EQ(Status(Get("/", "", "POST")), 405);
  EXPECT_EQ(Status(Get("/", "", "DELETE")), 405);
}

TEST_F(WebFilesTest, KeepAliveIsBounded) {
  TWebFiles files(dir_ + "/Web");
  const THttpRequest r = Parse("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  TWebRequestContext c = Context();
  TWebAnswer a = AnswerWebRequest(r, c, params_, &files);
  EXPECT_FALSE(a.close);
  EXPECT_NE(a.bytes.find("Connection: keep-alive"), std::string::npos);
  // requests_before counts the earlier requests on the connection. At kWebRequestsPerConnection -
  // 1 this request is the last one allowed, so the answer closes.
  c.requests_before = kWebRequestsPerConnection - 1;
  a = AnswerWebRequest(r, c, params_, &files);
  EXPECT_TRUE(a.close);
  EXPECT_NE(a.bytes.find("Connection: close"), std::string::npos);
  const THttpRequest old = Parse("GET / HTTP/1.0\r\n\r\n");
  // An HTTP/1.0 request without keep-alive is closed after one answer.
  EXPECT_TRUE(AnswerWebRequest(old, Context(), params_, &files).close);
}

}  // namespace
}  // namespace korvel
