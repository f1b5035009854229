// The proxy handshakes of the XMPP transport against scripted proxy replies:
// the exact request bytes, every refusal, and replies that come in pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xmpp_proxy_handshake.h"

namespace krvxmpp {
namespace {

using TStep = TProxyHandshake::TStep;

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

TProxyTarget Target(TProxyKind kind, std::string user = "", std::string pass = "", std::string host = "xmpp.example") {
  TProxyTarget t;
  t.kind = kind;
  t.proxy_host = "127.0.0.1";
  t.proxy_port = 1080;
  t.user = std::move(user);
  t.pass = std::move(pass);
  t.host = std::move(host);
  t.port = 5222;
  return t;
}

const std::string kConnectByName = B({5, 1, 0, 3, 12}) + "xmpp.example" + B({0x14, 0x66});

struct TExchange {
  const char* name;
  TProxyTarget target;
  std::vector<std::pair<std::string, std::string>> script;  // proxy reply -> what we must send next
  TStep last;
  const char* error_part;  // in the error when last is kFailed
};

TEST(XmppProxyHandshake, ScriptedExchanges) {
  const std::string socks5_ok = B({5, 0, 0, 1, 127, 0, 0, 1, 0x30, 0x39});
  const std::vector<TExchange> cases = {
      {"socks5 no auth", Target(TProxyKind::kSocks5), {{B({5, 0}), kConnectByName}, {socks5_ok, ""}}, TStep::kDone,
       ""},
      {"socks5 user/password",
       Target(TProxyKind::kSocks5, "bob", "pw"),
       {{B({5, 2}), B({1, 3}) + "bob" + B({2}) + "pw"}, {B({1, 0}), kConnectByName}, {socks5_ok, ""}},
       TStep::kDone,
       ""},
      {"socks5 reply with a domain", Target(TProxyKind::kSocks5),
       {{B({5, 0}), kConnectByName}, {B({5, 0, 0, 3, 2}) + "ab" + B({0, 1}), ""}}, TStep::kDone, ""},
      {"socks5 login refused", Target(TProxyKind::kSocks5, "bob", "secret-pw"),
       {{B({5, 2}), B({1, 3}) + "bob" + B({9}) + "secret-pw"}, {B({1, 1}), ""}}, TStep::kFailed, "SOCKS 5 login"},
      {"socks5 no acceptable method", Target(TProxyKind::kSocks5), {{B({5, 0xFF}), ""}}, TStep::kFailed,
       "SOCKS 5 greeting"},
      {"socks5 wants a password we lack", Target(TProxyKind::kSocks5), {{B({5, 2}), ""}}, TStep::kFailed,
       "SOCKS 5 greeting"},
      {"socks5 connect refused", Target(TProxyKind::kSocks5),
       {{B({5, 0}), kConnectByName}, {B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), ""}}, TStep::kFailed, "code 5"},
      {"not socks5", Target(TProxyKind::kSocks5), {{"HT", ""}}, TStep::kFailed, "not a SOCKS 5 reply"},
      {"socks4 granted", Target(TProxyKind::kSocks4, "u", "", "127.0.0.1"), {{B({0, 0x5A, 0, 0, 0, 0, 0, 0}), ""}},
       TStep::kDone, ""},
      {"socks4 rejected", Target(TProxyKind::kSocks4, "", "", "127.0.0.1"), {{B({0, 0x5B, 0, 0, 0, 0, 0, 0}), ""}},
       TStep::kFailed, "SOCKS 4 connect"},
      {"socks4a granted", Target(TProxyKind::kSocks4a), {{B({0, 0x5A, 0, 0, 0, 0, 0, 0}), ""}}, TStep::kDone, ""},
      {"http 200", Target(TProxyKind::kHttp), {{"HTTP/1.1 200 Connection established\r\nX: y\r\n\r\n", ""}},
       TStep::kDone, ""},
      {"http 407", Target(TProxyKind::kHttp, "bob", "secret-pw"),
       {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", ""}}, TStep::kFailed, "407"},
      {"http 403", Target(TProxyKind::kHttp), {{"HTTP/1.0 403 Forbidden\r\n\r\n", ""}}, TStep::kFailed, "403"},
      {"http garbage", Target(TProxyKind::kHttp), {{"SSH-2.0 200\r\n\r\n", ""}}, TStep::kFailed, "HTTP CONNECT"},
  };
  for (const TExchange& c : cases) {
    SCOPED_TRACE(c.name);
    TProxyHandshake h(c.target);
    std::string out;
    ASSERT_EQ(h.Begin(out), TStep::kMore);
    TStep step = TStep::kMore;
    for (const auto& [reply, expected] : c.script) {
      // Byte by byte: a reply may arrive in any number of pieces.
      std::string in, sent;
      for (size_t i = 0; i < reply.size() && step == TStep::kMore; ++i) {
        in += reply[i];
        sent.clear();
        step = h.Feed(in, sent);
        if (i + 1 < reply.size() && step == TStep::kMore) {
          EXPECT_EQ(sent, "");
        }
      }
      if (step != TStep::kFailed) {
        EXPECT_EQ(sent, expected);
      }
    }
    EXPECT_EQ(step, c.last);
    if (c.last == TStep::kFailed) {
      EXPECT_NE(h.Error().find(c.error_part), std::string::npos) << h.Error();
      EXPECT_EQ(h.Error().find("secret-pw"), std::string::npos) << h.Error();
    }
  }
}

TEST(XmppProxyHandshake, FirstRequests) {
  const std::vector<std::pair<TProxyTarget, std::string>> cases = {
      {Target(TProxyKind::kSocks5), B({5, 1, 0})},
      {Target(TProxyKind::kSocks5, "bob", ""), B({5, 2, 0, 2})},
      {Target(TProxyKind::kSocks4, "bob", "", "10.1.2.3"), B({4, 1, 0x14, 0x66, 10, 1, 2, 3}) + "bob" + B({0})},
      {Target(TProxyKind::kSocks4a), B({4, 1, 0x14, 0x66, 0, 0, 0, 1, 0}) + "xmpp.example" + B({0})},
      {Target(TProxyKind::kHttp), "CONNECT xmpp.example:5222 HTTP/1.1\r\nHost: xmpp.example:5222\r\n\r\n"},
      {Target(TProxyKind::kHttp, "Aladdin", "open sesame"),
       "CONNECT xmpp.example:5222 HTTP/1.1\r\nHost: xmpp.example:5222\r\n"
       "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
  };
  for (const auto& [target, expected] : cases) {
    TProxyHandshake h(target);
    std::string out;
    EXPECT_EQ(h.Begin(out), TStep::kMore);
    EXPECT_EQ(out, expected) << ProxyKindName(target.kind);
  }
}

TEST(XmppProxyHandshake, WhatLeavesTheReplyStaysForTheServer) {
  TProxyHandshake h(Target(TProxyKind::kHttp));
  std::string out, in = "HTTP/1.1 200 OK\r\n\r\n<stream";
  ASSERT_EQ(h.Begin(out), TStep::kMore);
  EXPECT_EQ(h.Feed(in, out), TStep::kDone);
  EXPECT_EQ(in, "<stream");
}

TEST(XmppProxyHandshake, HostSettingsChooseTheProxy) {
  struct TCase {
    uint8_t type;
    const char* host;
    int32_t port;
    bool proxy;
    TProxyKind kind;
  };
  const std::vector<TCase> cases = {
      {0, "127.0.0.1", 1080, false, {}},           {1, "127.0.0.1", 8080, true, TProxyKind::kHttp},
      {2, "127.0.0.1", 8080, true, TProxyKind::kHttp}, {3, "127.0.0.1", 1080, true, TProxyKind::kSocks4},
      {4, "127.0.0.1", 1080, true, TProxyKind::kSocks4a}, {5, " 127.0.0.1 ", 1080, true, TProxyKind::kSocks5},
      {5, "", 1080, false, {}},                    {5, "  ", 1080, false, {}},
      {5, "127.0.0.1", 0, false, {}},              {5, "127.0.0.1", -1, false, {}},
      {5, "127.0.0.1", 70000, false, {}},          {9, "127.0.0.1", 1080, false, {}},
  };
  for (const TCase& c : cases) {
    const auto p = ProxyFromInfo(c.type, c.host, c.port, "u", "p");
    ASSERT_EQ(p.has_value(), c.proxy) << int(c.type) << " '" << c.host << "' " << c.port;
    if (!p) continue;
    EXPECT_EQ(p->kind, c.kind);
    EXPECT_EQ(p->proxy_host, "127.0.0.1");
    EXPECT_EQ(p->proxy_port, c.port);
  }
}

}  // namespace
}  // namespace krvxmpp
