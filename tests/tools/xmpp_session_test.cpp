// KrvXmpp against a real Prosody on loopback, with a recording events object
// in place of the host: login and roster, presence, chat both ways,
// subscriptions, and a certificate that is not trusted.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "korvel_ext.h"
#include "tests/tools/xmpp_prosody.h"
#include "tests/tools/xmpp_recording_events.h"
#include "xmpp_text.h"

namespace krvxmpp {
namespace {

using krvxmpp_test::TProsody;
using krvxmpp_test::TRecordingEvents;
using krvxmpp_test::TXmppPeer;

constexpr uint16_t kOnline = 0, kOffline = 1, kError = 4;

class XmppSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(prosody_.Register("alice", "alice-pw"));
    ASSERT_TRUE(prosody_.Register("bob", "bob-pw"));
    ASSERT_TRUE(prosody_.Register("carol", "carol-pw"));
    ASSERT_TRUE(prosody_.WriteRoster("alice", {"bob"}));
    ASSERT_TRUE(prosody_.WriteRoster("bob", {"alice"}));
    ASSERT_TRUE(prosody_.Start());
    lib_ = dlopen(KORVEL_XMPP_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    create_ = reinterpret_cast<KrvCreateExtenInstanceTPFn>(dlsym(lib_, "CreateExtenInstanceTP_v3"));
    ASSERT_NE(create_, nullptr);
    ASSERT_EQ(create_(&alice_, 1, events_.ToC()), 0);
  }
  void TearDown() override {
    if (alice_) alice_->lpVtbl->Release(alice_);
    if (lib_) dlclose(lib_);
    if (HasFailure()) std::fprintf(stderr, "%s\n", prosody_.Log().c_str());
  }

  void LogIn(const std::string& settings_text) {
    TKrvText jid("alice@localhost"), pw("alice-pw"), text(settings_text);
    TExtTranspSettings s{};
    s.AccountName = jid.Get();
    s.Password = pw.Get();
    s.Text = text.Get();
    ASSERT_NE(alice_->lpVtbl->SetSettings(alice_, &s), 0);
    TExtTranspManage m{};
    m.Code = 1;
    alice_->lpVtbl->Manage(alice_, &m);
  }
  // Ticks the instance (and lets the peer run) until done() or about 10 s.
  bool Until(const std::function<bool()>& done, TXmppPeer* peer = nullptr) {
    for (int i = 0; i < 1000 && !done(); ++i) {
      alice_->lpVtbl->Tick(alice_);
      if (peer) peer->Pump([] { return false; }, std::chrono::milliseconds(10));
      else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  bool StateIs(uint16_t s) const { return !events_.states.empty() && events_.states.back() == s; }

  TProsody prosody_;
  void* lib_ = nullptr;
  KrvCreateExtenInstanceTPFn create_ = nullptr;
  IExtensionTP* alice_ = nullptr;
  TRecordingEvents events_;
};

TEST_F(XmppSession, RosterPresenceAndChatBothWays) {
  LogIn(prosody_.SettingsText());
  ASSERT_TRUE(Until([&] { return StateIs(kOnline) && events_.full_lists == 1; })) << "state "
      << (events_.states.empty() ? -1 : events_.states.back());
  ASSERT_EQ(events_.contacts.size(), 1u);
  EXPECT_EQ(events_.contacts[0].account, "bob@localhost");
  EXPECT_EQ(events_.contacts[0].auth_flag, 0);

  TXmppPeer bob;
  ASSERT_TRUE(bob.Connect("bob@localhost/desk", "bob-pw", prosody_));
  ASSERT_TRUE(Until([&] { return !events_.online.empty(); }, &bob));
  EXPECT_EQ(events_.online[0].account, "bob@localhost");
  EXPECT_EQ(events_.online[0].value, 0u);
  // Bob sees alice online too: the transport announced its presence.
  ASSERT_TRUE(Until([&] { return !bob.available_from.empty(); }, &bob));

  TKrvText to("bob@localhost"), text("hello from korvel \xE2\x82\xAC");
  TExtMsg out{};
  out.Account = to.Get();
  out.MsgId = 9;
  out.Text = text.Get();
  alice_->lpVtbl->SendMsg(alice_, &out);
  ASSERT_TRUE(Until([&] { return !bob.chats.empty(); }, &bob));
  EXPECT_EQ(bob.chats[0].body, "hello from korvel \xE2\x82\xAC");

  bob.SendChat("alice@localhost", "hello from xmpp");
  ASSERT_TRUE(Until([&] { return !events_.messages.empty(); }, &bob));
  EXPECT_EQ(events_.messages[0].account, "bob@localhost");
  EXPECT_EQ(events_.messages[0].text, "hello from xmpp");
  EXPECT_NE(events_.messages[0].value, 0u);

  bob.Disconnect();
  ASSERT_TRUE(Until([&] { return !events_.offline.empty(); }));
  EXPECT_EQ(events_.offline[0], "bob@localhost");

  TExtTranspManage m{};
  m.Code = 3;
  alice_->lpVtbl->Manage(alice_, &m);
  m.Code = 1;  // at once: the ended connection must not block a new one
  alice_->lpVtbl->Manage(alice_, &m);
  EXPECT_TRUE(Until([&] { return events_.full_lists == 2 && StateIs(kOnline); }));
  EXPECT_NE(std::find(events_.states.begin(), events_.states.end(), kOffline), events_.states.end());
}

TEST_F(XmppSession, SubscriptionRequestsAndAnswers) {
  LogIn(prosody_.SettingsText());
  ASSERT_TRUE(Until([&] { return StateIs(kOnline) && events_.full_lists == 1; }));

  TXmppPeer carol;
  ASSERT_TRUE(carol.Connect("carol@localhost/x", "carol-pw", prosody_));
  carol.Send("<presence to='alice@localhost' type='subscribe'><status>let me in</status></presence>");
  ASSERT_TRUE(Until([&] { return !events_.auth_requests.empty(); }, &carol));
  EXPECT_EQ(events_.auth_requests[0].account, "carol@localhost");
  EXPECT_EQ(events_.auth_requests[0].text, "let me in");

  // Korvel asks carol in return; carol refuses: a reply, not a revoke.
  TKrvText who("carol@localhost"), why("and you?");
  TExtAuthMsg ask{};
  ask.Account = who.Get();
  ask.Reason = why.Get();
  alice_->lpVtbl->AuthRequest(alice_, &ask);
  ASSERT_TRUE(Until([&] { return !carol.subscribe_from.empty(); }, &carol));
  EXPECT_EQ(carol.subscribe_from[0], "alice@localhost");
  carol.Send("<presence to='alice@localhost' type='unsubscribed'/>");
  ASSERT_TRUE(Until([&] { return !events_.auth_replies.empty(); }, &carol));
  EXPECT_EQ(events_.auth_replies[0].account, "carol@localhost");
  EXPECT_EQ(events_.auth_replies[0].value, 2u);
  EXPECT_TRUE(events_.auth_revokes.empty());
}

TEST_F(XmppSession, ContactAddedAndDeletedChangeTheRoster) {
  LogIn(prosody_.SettingsText());
  ASSERT_TRUE(Until([&] { return StateIs(kOnline) && events_.full_lists == 1; }));
  TKrvText who("carol@localhost"), nick("Carol");
  TTranspContact c{};
  c.Account = who.Get();
  c.Nick = nick.Get();
  alice_->lpVtbl->ContactAdded(alice_, &c);
  // The server's push comes back as a partial list with the new contact.
  ASSERT_TRUE(Until([&] {
    return std::any_of(events_.contacts.begin(), events_.contacts.end(),
                       [](const auto& x) { return x.account == "carol@localhost"; });
  }));
  alice_->lpVtbl->ContactDeleted(alice_, &c);
  ASSERT_TRUE(Until([&] { return !events_.deleted.empty(); }));
  EXPECT_EQ(events_.deleted[0], "carol@localhost");
}

TEST_F(XmppSession, UntrustedCertificateIsRefusedByDefault) {
  LogIn("server=127.0.0.1:" + std::to_string(prosody_.Port()));  // no CA for the test's certificate
  ASSERT_TRUE(Until([&] { return StateIs(kError) || StateIs(kOnline); }));
  EXPECT_TRUE(StateIs(kError));
  EXPECT_EQ(std::count(events_.states.begin(), events_.states.end(), kOnline), 0);
}

}  // namespace
}  // namespace krvxmpp

// ---- Through real proxies -------------------------------------------------------

namespace krvxmpp {
namespace {

using krvxmpp_test::TRealProxy;

class XmppThroughProxy : public XmppSession {
 protected:
  void UseProxy(uint8_t type, uint16_t port) {
    events_.proxy_type = type;
    events_.proxy_port = port;
  }
  // Logs alice in and has her and bob exchange one message each way.
  void LogInAndChat(const std::string& settings_text) {
    LogIn(settings_text);
    ASSERT_TRUE(Until([&] { return StateIs(kOnline) && events_.full_lists == 1; }))
        << "state " << (events_.states.empty() ? -1 : events_.states.back());
    TXmppPeer bob;
    ASSERT_TRUE(bob.Connect("bob@localhost/desk", "bob-pw", prosody_));
    TKrvText to("bob@localhost"), text("through the proxy");
    TExtMsg out{};
    out.Account = to.Get();
    out.MsgId = 1;
    out.Text = text.Get();
    alice_->lpVtbl->SendMsg(alice_, &out);
    ASSERT_TRUE(Until([&] { return !bob.chats.empty(); }, &bob));
    EXPECT_EQ(bob.chats[0].body, "through the proxy");
    bob.SendChat("alice@localhost", "and back");
    ASSERT_TRUE(Until([&] { return !events_.messages.empty(); }, &bob));
    EXPECT_EQ(events_.messages[0].text, "and back");
  }
  bool EndsInError() {
    return Until([&] { return StateIs(kError) || StateIs(kOnline); }) && StateIs(kError) &&
           std::count(events_.states.begin(), events_.states.end(), kOnline) == 0;
  }
};

TEST_F(XmppThroughProxy, Socks5Dante) {
  TRealProxy dante;
  ASSERT_TRUE(dante.StartDante()) << "is dante-server installed (tools/setup-deps.sh)?\n" << dante.Log();
  UseProxy(5, dante.Port());
  // By name: the proxy resolves "localhost". The certificate names only
  // localhost while libstrophe talks to the relay at 127.0.0.1: the check
  // uses the JID's domain.
  LogInAndChat("server=localhost:" + std::to_string(prosody_.Port()) + "\ncafile=" + prosody_.CaFile());
  if (HasFailure()) std::fprintf(stderr, "%s\n", dante.Log().c_str());
}

TEST_F(XmppThroughProxy, HttpConnectTinyproxy) {
  TRealProxy tinyproxy;
  ASSERT_TRUE(tinyproxy.StartTinyproxy(prosody_.Port())) << "is tinyproxy installed?\n" << tinyproxy.Log();
  UseProxy(1, tinyproxy.Port());
  LogInAndChat(prosody_.SettingsText());
  if (HasFailure()) std::fprintf(stderr, "%s\n", tinyproxy.Log().c_str());
}

TEST_F(XmppThroughProxy, CertificateIsStillVerifiedThroughTheProxy) {
  TRealProxy tinyproxy;
  ASSERT_TRUE(tinyproxy.StartTinyproxy(prosody_.Port())) << tinyproxy.Log();
  UseProxy(2, tinyproxy.Port());
  LogIn("server=127.0.0.1:" + std::to_string(prosody_.Port()));  // no CA for the test's certificate
  EXPECT_TRUE(EndsInError());
}

TEST_F(XmppThroughProxy, RefusingProxiesEndInError) {
  // tinyproxy refuses CONNECT to a port it does not allow; dante refuses a
  // destination outside loopback; nothing listens on a closed port.
  TRealProxy tinyproxy, dante;
  ASSERT_TRUE(tinyproxy.StartTinyproxy(static_cast<uint16_t>(prosody_.Port() + 1))) << tinyproxy.Log();
  ASSERT_TRUE(dante.StartDante()) << dante.Log();
  const std::string good = prosody_.SettingsText();
  struct TCase {
    const char* name;
    uint8_t type;
    uint16_t port;
    std::string settings;
  };
  const std::vector<TCase> cases = {
      {"tinyproxy ConnectPort", 1, tinyproxy.Port(), good},
      {"dante destination", 5, dante.Port(), "server=192.0.2.1:5222\ncafile=" + prosody_.CaFile()},
      {"nothing listening", 5, krvxmpp_test::FreeLoopbackPort(), good},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    events_.states.clear();
    UseProxy(c.type, c.port);
    LogIn(c.settings);
    EXPECT_TRUE(EndsInError());
  }
}

}  // namespace
}  // namespace krvxmpp
