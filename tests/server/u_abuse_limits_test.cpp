// The per-place and per-account limits that keep one client from trying
// passwords at full speed or from churning the avatar store, the address
// key under which places are counted, the entry-by-entry reading of a
// stored mailbox, and the registration limit of a /64 in the running host.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "core/u_ini_file.h"
#include "core/u_peer_address.h"
#include "core/u_tarvo_srv_types.h"
#include "server/session/u_key_rate.h"
#include "server/session/u_login_throttle.h"
#include "server/contacts/u_offline_msgs.h"
#include "server/u_switchboard.h"
#include "server/u_tarvo_server.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using TVerdict = TLoginThrottle::TVerdict;

TEST(PeerAddressKey, IPv6CountsByItsSlash64) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"2001:db8:0:7::1", "2001:db8:0:7::/64"},
      {"2001:0db8:0000:0007:ffff:ffff:ffff:ffff", "2001:db8:0:7::/64"},
      {"2001:db8:0:8::1", "2001:db8:0:8::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
      {"2001:db8::zz", "2001:db8::zz"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerAddressKey(c.address), c.key) << c.address;
}

void Ticks(TLoginThrottle& t, int n) {
  for (int i = 0; i < n; ++i) t.Tick();
}

TEST(LoginThrottle, PairAfterFiveFailuresAddressAfterTen) {
  TLoginThrottle t;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(t.Attempt("alice", "1.1.1.1"), TVerdict::kAllowed) << i;
    t.Failed("alice", "1.1.1.1");
  }
  EXPECT_EQ(t.Attempt("alice", "1.1.1.1"), TVerdict::kThrottledFirst);
  EXPECT_EQ(t.Attempt("alice", "1.1.1.1"), TVerdict::kThrottled);  // the same streak
  EXPECT_EQ(t.Attempt("alice", "2.2.2.2"), TVerdict::kAllowed);    // the owner elsewhere
  EXPECT_EQ(t.Attempt("bob", "1.1.1.1"), TVerdict::kAllowed);      // another account from there

  // The two throttled attempts counted for the address: 7 so far.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t.Attempt("bob", "1.1.1.1"), TVerdict::kAllowed) << i;
    t.Failed("bob", "1.1.1.1");
  }
  EXPECT_EQ(t.Attempt("carol", "1.1.1.1"), TVerdict::kThrottledFirst);
  EXPECT_EQ(t.Attempt("carol", "3.3.3.3"), TVerdict::kAllowed);
}

TEST(LoginThrottle, SuccessClearsThePairNotTheAddress) {
  TLoginThrottle t;
  for (int i = 0; i < 4; ++i) t.Failed("alice", "1.1.1.1");
  t.Succeeded("alice", "1.1.1.1");
  t.Failed("alice", "1.1.1.1");
  EXPECT_EQ(t.Attempt("alice", "1.1.1.1"), TVerdict::kAllowed);  // 1 since the success
  // An attacker's own account does not reset its address.
  for (int i = 0; i < 5; ++i) t.Failed("bob", "1.1.1.1");
  t.Succeeded("mallory", "1.1.1.1");
  EXPECT_EQ(t.Attempt("mallory", "1.1.1.1"), TVerdict::kThrottledFirst);
}

TEST(LoginThrottle, BlockEndsAMinuteAfterTheLastAttempt) {
  TLoginThrottle t;
  for (int i = 0; i < 5; ++i) t.Failed("alice", "1.1.1.1");
  Ticks(t, 30);
  EXPECT_EQ(t.Attempt("alice", "1.1.1.1"), TVerdict::kThrottledFirst);  // extends the block
  Ticks(t, 59);
  EXPECT_EQ(t.Attempt("alice", "1.1.1.1"), TVerdict::kThrottled);
  Ticks(t, 60);
  EXPECT_EQ(t.Attempt("alice", "1.1.1.1"), TVerdict::kAllowed);
  // A new streak after the block is logged again.
  for (int i = 0; i < 5; ++i) t.Failed("alice", "1.1.1.1");
  EXPECT_EQ(t.Attempt("alice", "1.1.1.1"), TVerdict::kThrottledFirst);
}

TEST(LoginThrottle, FailuresOutsideTheWindowDoNotAddUp) {
  TLoginThrottle t;
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 4; ++i) t.Failed("alice", "1.1.1.1");
    Ticks(t, TLoginThrottle::kWindowSecs);
    EXPECT_EQ(t.Attempt("alice", "1.1.1.1"), TVerdict::kAllowed) << round;
  }
  Ticks(t, 2 * TLoginThrottle::kWindowSecs);
  EXPECT_EQ(t.PairEntries(), 0u);
  EXPECT_EQ(t.AddressEntries(), 0u);
}

TEST(KeyedRate, LimitPerWindowPerKey) {
  TKeyedRate r(3, 10);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(r.Allow("alice")) << i;
  EXPECT_FALSE(r.Allow("alice"));
  EXPECT_TRUE(r.Allow("bob"));
  for (int i = 0; i < 9; ++i) r.Tick();
  EXPECT_FALSE(r.Allow("alice"));  // the window started at her first change
  r.Tick();
  EXPECT_TRUE(r.Allow("alice"));
  for (int i = 0; i < 20; ++i) r.Tick();
  EXPECT_EQ(r.Size(), 0u);
}

// Entry by entry from the record's units gives what the whole-data reader
// gives, a damaged tail included.
TEST(StoredEntries, NextEntryReadsAsTheWholeData) {
  std::string data;
  TCommonMsg m;
  m.Sender = "alice";
  for (uint32_t id = 1; id <= 3; ++id) {
    m.MsgId = id;
    m.MsgType = 1;
    m.Data = std::string(id * 10, 'm');
    AppendStoredEntry(data, m, 45000.5);
  }
  for (const std::string& blob : {data, data + std::string("\0\0\1\0xx", 6), std::string("\0\0", 2)}) {
    std::vector<std::string> whole;
    ForEachStoredEntry(blob, 10, [&](std::string_view f) { whole.emplace_back(f); });
    std::u16string units(blob.begin(), blob.end());
    for (char16_t& u : units) u = static_cast<unsigned char>(u);
    std::vector<std::string> stepwise;
    size_t pos = 0;
    std::string fields;
    while (NextStoredEntry(units, pos, fields)) stepwise.push_back(fields);
    EXPECT_EQ(stepwise, whole);
  }
}

// Two registrations from anywhere in one /64 use up its allowance.
TEST(RegistrationAddresses, Ipv6CountsPerSlash64) {
  std::string tmpl = (fs::temp_directory_path() / "korvel-reg64-XXXXXX").string();
  const std::string dir = std::string(mkdtemp(tmpl.data())) + "/";
  fs::copy_file(KORVEL_REAL_BASE, dir + "KrvBase32.so");
  TIniFile ini;
  ini.WriteString("Server", "BindAddress", "127.0.0.1");
  // The browser ports stay off: parallel tests would fight over 7080.
  ini.WriteString("Server", "PortWeb", "0");
  ini.WriteString("Server", "PortWebSSL", "0");
  ini.WriteString("Server", "StartAdmin", "0");
  ini.WriteString("Server", "StartMain", "0");
  ASSERT_TRUE(ini.Save(dir + "KorvelSrv.ini"));
  {
    asio::io_context io;
    TTarvoServer server(io, dir);
    TSwitchboard& sb = server.Switchboard();
    sb.RegistrationAddressCheck("2001:db8:0:7::1", false);
    EXPECT_FALSE(sb.RegistrationAddressCheck("2001:db8:0:7::2", true));
    sb.RegistrationAddressCheck("2001:db8:0:7:aaaa::3", false);
    EXPECT_TRUE(sb.RegistrationAddressCheck("2001:db8:0:7:ffff:1:2:3", true));
    EXPECT_FALSE(sb.RegistrationAddressCheck("2001:db8:0:8::1", true));
    EXPECT_FALSE(sb.RegistrationAddressCheck("10.0.0.1", true));
    server.Shutdown();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel
