// The checks and effects of the parameters an administrator sets, against a
// stand-in for the server's listeners.
#include "server/admin/u_admin_param_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/u_admin_params.h"
#include "core/u_tarvo_utils.h"

namespace korvel {
namespace {

// Records the listener moves; a port listed in busy cannot be opened.
struct FakeListeners : TListenerControl {
  std::vector<std::string> calls;
  std::vector<uint32_t> busy;
  // With params set, the admin listener cannot open on these addresses,
  // and each admin move records the address it binds to.
  const TServerParams* params = nullptr;
  std::vector<std::string> busy_addresses;
  std::vector<std::string> admin_addresses;

  bool Open(uint32_t port) const {
    for (uint32_t b : busy) {
      if (b == port) return false;
    }
    return true;
  }
  bool SetPlainPort(uint32_t port, bool stop_only) override {
    calls.push_back("plain " + std::to_string(port) + (stop_only ? " stop" : ""));
    return stop_only || Open(port);
  }
  bool SetTlsPort(uint32_t port, bool stop_only) override {
    calls.push_back("tls " + std::to_string(port) + (stop_only ? " stop" : ""));
    return stop_only || Open(port);
  }
  bool SetAdminPort(uint32_t port, bool stop_only) override {
    calls.push_back("admin " + std::to_string(port) + (stop_only ? " stop" : ""));
    if (params == nullptr) return stop_only || Open(port);
    admin_addresses.push_back(params->AdminBindAddress);
    const bool address_free = std::find(busy_addresses.begin(), busy_addresses.end(), params->AdminBindAddress) ==
                              busy_addresses.end();
    return stop_only || (Open(port) && address_free);
  }
  bool SetPlainOptPort(int which, uint32_t port) override {
    calls.push_back("plain-opt" + std::to_string(which) + " " + std::to_string(port));
    return port == 0 || Open(port);
  }
  bool SetTlsOptPort(int which, uint32_t port) override {
    calls.push_back("tls-opt" + std::to_string(which) + " " + std::to_string(port));
    return port == 0 || Open(port);
  }
  bool SetWebPort(uint32_t port, bool stop_only) override {
    calls.push_back("web " + std::to_string(port) + (stop_only ? " stop" : ""));
    return stop_only || Open(port);
  }
  bool SetWebTlsPort(uint32_t port, bool stop_only) override {
    calls.push_back("web-tls " + std::to_string(port) + (stop_only ? " stop" : ""));
    return stop_only || Open(port);
  }
};

TWtldValue Num(uint32_t v) {
  TWtldValue value;
  value.num = v;
  value.present = true;
  return value;
}

TWtldValue Text(std::string_view s) {
  TWtldValue value;
  value.bytes = s;
  value.present = true;
  return value;
}

class AdminParamRules : public ::testing::Test {
 protected:
  AdminParamRules() : params_(DefaultServerParams()), changer_(params_, listeners_) {}

  TServerParams params_;
  FakeListeners listeners_;
  TParamChanger changer_;
};

TEST_F(AdminParamRules, RangeChecksOfNumbers) {
  struct TCase {
    uint32_t wtld;
    uint32_t value;
    bool applied;
  };
  const TCase cases[] = {
      {9, 9, false},      {9, 10, true},       {13, 2, false},     {13, 3, true},
      {14, 9, false},     {14, 10, true},      {15, 0, false},     {15, 1025, false},
      {15, 1024, true},   {15, 1, true},       {16, 0, false},     {17, 0, false},
      {18, 0, false},     {19, 0, false},      {21, 0, false},     {24, 0, false},
      {61, 0, false},     {62, 0, false},      {16, 1, true},      {25, 31, false},
      {25, 32, true},     {28, 32769, false},  {28, 32768, true},  {28, 0, true},
      {20, 0, true},      {22, 0, true},       {10, 0, true},      {2, 0, false},
      {2, 65536, false},  {3, 0, false},       {64, 65536, false}, {43, 65536, false},
      {43, 0, true},      {66, 0, true},       {49, 1, true},      {50, 0, true},
      {71, 65536, false}, {71, 0, true},       {72, 65536, false}, {72, 0, true},
      {74, 3601, false},  {74, 3600, true},    {74, 0, true},
  };
  for (const TCase& c : cases) {
    TServerParams fresh = DefaultServerParams();
    TParamChanger changer(fresh, listeners_);
    EXPECT_EQ(changer.Apply(c.wtld, Num(c.value)), c.applied) << "wTLD " << c.wtld << " = " << c.value;
    const TParamRef ref = ParamRef(fresh, c.wtld);
    ASSERT_NE(ref.num, nullptr) << c.wtld;
    EXPECT_EQ(*ref.num == c.value, c.applied) << c.wtld;
  }
}

TEST_F(AdminParamRules, PortsMustDifferFromEveryOtherListener) {
  params_.PortMain = 7023;
  params_.PortAdmin = 7024;
  params_.PortMainSSL = 7033;
  params_.PortMainOpt1 = 8001;
  params_.PortMainOpt1SSL = 8002;
  EXPECT_FALSE(changer_.Apply(3, Num(7023)));   // admin onto the main port
  EXPECT_FALSE(changer_.Apply(2, Num(7024)));   // main onto the admin port
  EXPECT_FALSE(changer_.Apply(64, Num(8001)));  // TLS onto an optional plain port
  EXPECT_FALSE(changer_.Apply(44, Num(8002)));  // optional onto an optional TLS port
  EXPECT_FALSE(changer_.Apply(44, Num(7033)));
  EXPECT_TRUE(changer_.Apply(44, Num(0)));      // two optional ports may both be off
  EXPECT_TRUE(changer_.Apply(43, Num(0)));
  EXPECT_TRUE(changer_.Apply(65, Num(0)));
  // The TLS admin port counts once it is switched on.
  params_.StartAdminSSL = true;
  params_.PortAdminSSL = 7034;
  EXPECT_FALSE(changer_.Apply(2, Num(7034)));
  EXPECT_EQ(params_.PortMain, 7023u);
}

TEST_F(AdminParamRules, PortChangesMoveRunningListenersOnly) {
  params_.StartMain = true;
  params_.StartMainSSL = false;
  params_.StartAdmin = true;
  EXPECT_TRUE(changer_.Apply(2, Num(9001)));
  EXPECT_TRUE(changer_.Apply(64, Num(9002)));  // TLS is off: only stored
  EXPECT_TRUE(changer_.Apply(3, Num(9003)));
  EXPECT_TRUE(changer_.Apply(43, Num(9004)));
  EXPECT_TRUE(changer_.Apply(43, Num(0)));
  EXPECT_EQ(listeners_.calls,
            (std::vector<std::string>{"plain 9001", "admin 9003", "plain-opt1 9004", "plain-opt1 0"}));
  EXPECT_EQ(params_.PortMainSSL, 9002u);

  // A port that cannot be opened is refused and the old one stays in force.
  listeners_.busy = {9100};
  EXPECT_FALSE(changer_.Apply(2, Num(9100)));
  EXPECT_EQ(params_.PortMain, 9001u);
  EXPECT_FALSE(changer_.Apply(3, Num(9100)));
  EXPECT_EQ(params_.PortAdmin, 9003u);
}

// The browser ports have no switch: a port moves the listener, 0 stops it,
// and a port that cannot be opened is refused with the old one kept.
TEST_F(AdminParamRules, BrowserPortsMoveAndStopTheirListeners) {
  params_.StartMain = false;  // no bearing on the browser ports
  params_.StartMainSSL = false;
  EXPECT_TRUE(changer_.Apply(71, Num(8080)));
  EXPECT_TRUE(changer_.Apply(72, Num(8443)));
  EXPECT_TRUE(changer_.Apply(71, Num(0)));
  EXPECT_TRUE(changer_.Apply(72, Num(0)));
  EXPECT_EQ(listeners_.calls, (std::vector<std::string>{"web 8080", "web-tls 8443", "web 0 stop", "web-tls 0 stop"}));
  EXPECT_EQ(params_.PortWeb, 0u);
  EXPECT_EQ(params_.PortWebSSL, 0u);

  listeners_.busy = {9100};
  params_.PortWeb = 8080;
  params_.PortWebSSL = 8443;
  EXPECT_FALSE(changer_.Apply(71, Num(9100)));
  EXPECT_FALSE(changer_.Apply(72, Num(9100)));
  EXPECT_EQ(params_.PortWeb, 8080u);
  EXPECT_EQ(params_.PortWebSSL, 8443u);
  // Another listener's port is refused before any move.
  listeners_.calls.clear();
  EXPECT_FALSE(changer_.Apply(71, Num(params_.PortMain)));
  EXPECT_FALSE(changer_.Apply(2, Num(8443)));
  EXPECT_TRUE(listeners_.calls.empty());
}

// The browser's lists are stored as typed once every entry reads.
TEST_F(AdminParamRules, BrowserListsAreCheckedEntryByEntry) {
  struct TCase {
    uint32_t wtld;
    const char* text;
    bool applied;
  };
  const TCase cases[] = {
      {73, "https://chat.example.org, http://10.0.0.7:8080", true},
      {73, "", true},
      {73, "https://chat.example.org/", false},
      {73, "chat.example.org", false},
      {75, "10.0.0.0/8, 2001:db8::/32, 192.0.2.7", true},
      {75, "", true},
      {75, "10.0.0.0/8, proxy.local", false},
      {75, "10.0.0.0/33", false},
  };
  for (const TCase& c : cases) {
    TServerParams fresh = DefaultServerParams();
    fresh.WebOrigins = "https://old.example";
    fresh.TrustedProxies = "192.0.2.1";
    TParamChanger changer(fresh, listeners_);
    EXPECT_EQ(changer.Apply(c.wtld, Text(c.text)), c.applied) << c.wtld << " " << c.text;
    const std::string& kept = c.wtld == 73 ? fresh.WebOrigins : fresh.TrustedProxies;
    EXPECT_EQ(kept, c.applied ? c.text : (c.wtld == 73 ? "https://old.example" : "192.0.2.1")) << c.text;
  }
  EXPECT_TRUE(listeners_.calls.empty());
}

TEST_F(AdminParamRules, SwitchesStartAndStopListenersWhenTheyChange) {
  params_.StartMain = true;
  params_.StartAdmin = true;
  params_.StartMainSSL = false;
  EXPECT_TRUE(changer_.Apply(6, Num(1)));  // no change: no request
  EXPECT_TRUE(listeners_.calls.empty());
  EXPECT_TRUE(changer_.Apply(6, Num(0)));
  EXPECT_TRUE(changer_.Apply(7, Num(0)));
  EXPECT_TRUE(changer_.Apply(63, Num(1)));
  EXPECT_EQ(listeners_.calls, (std::vector<std::string>{"plain 7023 stop", "admin 7024 stop", "tls 7033"}));
  EXPECT_FALSE(params_.StartMain);
  EXPECT_FALSE(params_.StartAdmin);
  EXPECT_TRUE(params_.StartMainSSL);

  listeners_.busy = {7023};
  EXPECT_FALSE(changer_.Apply(6, Num(1)));
  EXPECT_FALSE(params_.StartMain);
}

TEST_F(AdminParamRules, NameLengthsDependOnTheOrderApplied) {
  // Applied in the order of a request, the limit set first decides.
  EXPECT_TRUE(changer_.Apply(15, Num(20)));
  EXPECT_FALSE(changer_.Apply(35, Num(30)));
  EXPECT_TRUE(changer_.Apply(35, Num(20)));
  // Every copy of the account name limit follows, the relay's included.
  EXPECT_EQ(params_.TarvoParams.MaxContactAccNameLen, 20u);
  EXPECT_EQ(params_.TarvoParams.MaxMsgAccNameLen, 20u);
  EXPECT_EQ(params_.TarvoParams.FileTransfer.MaxAccNameLen, 20u);
  const auto order = AdminParamApplyOrder();
  const auto pos = [&](uint32_t w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
  EXPECT_LT(pos(15), pos(35));
  EXPECT_LT(pos(2), pos(3));
  EXPECT_LT(pos(64), pos(3));
}

TEST_F(AdminParamRules, TextsAndDirectories) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  EXPECT_TRUE(changer_.Apply(1, Text(dir)));
  EXPECT_EQ(params_.BaseDir, dir);
  EXPECT_FALSE(changer_.Apply(1, Text("")));
  EXPECT_FALSE(changer_.Apply(37, Text(dir + "/no-such-directory-here")));
  EXPECT_TRUE(changer_.Apply(32, Text("ABCxyz")));
  EXPECT_EQ(params_.RegAllowedChars, "abcxyz");
  EXPECT_TRUE(changer_.Apply(48, Text("relay.example.org")));
  EXPECT_EQ(params_.TarvoParams.FileTransfer.FTProxyHost, "relay.example.org");
  EXPECT_TRUE(changer_.Apply(53, Num(1)));
  EXPECT_EQ(params_.TarvoParams.PresenceFlags, kPresenceFlagShowIPs);
}

// The plain admin listener's address: a literal or empty, and a change
// rebinds a running listener as a port change moves it; an address it
// cannot open is refused and the listener goes back to the old one.
TEST_F(AdminParamRules, AdminBindAddressIsCheckedAndRebindsTheListener) {
  struct TCase {
    const char* address;
    bool applied;
  };
  const TCase cases[] = {
      {"127.0.0.2", true}, {"::1", true},          {"", true},          {"0.0.0.0", true},
      {"not-an-ip", false}, {"localhost", false},  {"127.0.0.1:7024", false}, {"10.0.0.256", false},
  };
  for (const TCase& c : cases) {
    TServerParams fresh = DefaultServerParams();
    fresh.StartAdmin = false;
    TParamChanger changer(fresh, listeners_);
    EXPECT_EQ(changer.Apply(70, Text(c.address)), c.applied) << c.address;
    EXPECT_EQ(fresh.AdminBindAddress, c.applied ? c.address : "127.0.0.1") << c.address;
  }
  EXPECT_TRUE(listeners_.calls.empty());  // the listener is off: only stored

  params_.StartAdmin = true;
  params_.PortAdmin = 9003;
  listeners_.params = &params_;
  EXPECT_TRUE(changer_.Apply(70, Text("127.0.0.1")));  // no change: no move
  EXPECT_TRUE(listeners_.calls.empty());
  EXPECT_TRUE(changer_.Apply(70, Text("127.0.0.2")));
  EXPECT_EQ(params_.AdminBindAddress, "127.0.0.2");
  EXPECT_EQ(listeners_.admin_addresses, (std::vector<std::string>{"127.0.0.2"}));

  listeners_.busy_addresses = {"127.0.0.3"};
  EXPECT_FALSE(changer_.Apply(70, Text("127.0.0.3")));
  EXPECT_EQ(params_.AdminBindAddress, "127.0.0.2");
  EXPECT_EQ(listeners_.admin_addresses, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.2"}));
  EXPECT_EQ(listeners_.calls, (std::vector<std::string>{"admin 9003", "admin 9003", "admin 9003"}));
  const TParamRef ref = ParamRef(params_, 70);
  ASSERT_NE(ref.text, nullptr);
  EXPECT_EQ(*ref.text, "127.0.0.2");
}

TEST(AdminBanListLimit, CountsUtf16Units) {
  EXPECT_TRUE(BanListFits(std::string(68000, 'a')));
  EXPECT_FALSE(BanListFits(std::string(68001, 'a')));
  // A character outside the basic plane takes two units.
  std::string wide;
  for (int i = 0; i < 34000; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(BanListFits(wide));
  EXPECT_FALSE(BanListFits(wide + "a"));
}

TEST(AdminParamTable, NamesAndWireTexts) {
  for (const TAdminParamDef& d : AdminParams()) {
    ASSERT_EQ(FindAdminParam(d.wtld), &d);
    EXPECT_EQ(FindAdminParamByName(AdminParamName(d)), &d) << d.key;
  }
  EXPECT_EQ(FindAdminParamByName("maxclientscount")->wtld, 10u);
  EXPECT_EQ(FindAdminParamByName("FileTransferServer.MaxClientsCount")->wtld, 52u);
  EXPECT_EQ(FindAdminParamByName("NoSuchThing"), nullptr);
  EXPECT_EQ(FindAdminParam(0), nullptr);
  EXPECT_EQ(FindAdminParam(kAdminParamCount + 1), nullptr);
  EXPECT_EQ(FindAdminParam(kAdminParamCount)->wtld, kAdminParamCount);

  std::string wire;
  const TAdminParamDef& port = *FindAdminParam(2);
  EXPECT_TRUE(AdminParamFromText(port, "7023", wire));
  EXPECT_EQ(wire, DWordToBytes(7023));
  EXPECT_EQ(AdminParamToText(port, wire), "7023");
  EXPECT_FALSE(AdminParamFromText(port, "70x", wire));
  EXPECT_FALSE(AdminParamFromText(port, "4294967296", wire));
  EXPECT_FALSE(AdminParamFromText(port, "", wire));
  const TAdminParamDef& flag = *FindAdminParam(6);
  EXPECT_TRUE(AdminParamFromText(flag, "off", wire));
  EXPECT_EQ(wire, std::string(1, '\0'));
  EXPECT_FALSE(AdminParamFromText(flag, "2", wire));
  EXPECT_EQ(AdminParamToText(flag, "ab"), "?");

  // Both orders cover every parameter once.
  for (auto order : {AdminParamApplyOrder(), AdminParamSendOrder()}) {
    std::vector<uint32_t> seen(order.begin(), order.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  }
  EXPECT_EQ(AdminParamApplyOrder().size(), kAdminParamCount);
  EXPECT_EQ(AdminParamSendOrder().size(), kAdminParamCount - 2);  // without 4 and 5
  EXPECT_FALSE(AdminParamHasResult(69));
}

// Driven by the table: a parameter added to it must come with its place in
// both orders and, when it is a setting, with its field in the record.
TEST(AdminParamTable, OrdersAndFieldsCoverTheWholeTable) {
  ASSERT_EQ(AdminParams().size(), kAdminParamCount);
  EXPECT_EQ(AdminParams().back().wtld, kAdminParamCount);
  std::vector<uint32_t> every, sent;
  for (const TAdminParamDef& d : AdminParams()) {
    every.push_back(d.wtld);
    if (d.home != TAdminParamHome::kNone) sent.push_back(d.wtld);
  }
  auto sorted = [](std::span<const uint32_t> order) {
    std::vector<uint32_t> v(order.begin(), order.end());
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(AdminParamApplyOrder()), every);
  EXPECT_EQ(sorted(AdminParamSendOrder()), sent);

  TServerParams params = DefaultServerParams();
  for (const TAdminParamDef& d : AdminParams()) {
    SCOPED_TRACE(AdminParamName(d));
    const bool setting = d.home == TAdminParamHome::kServer || d.home == TAdminParamHome::kFt;
    const TParamRef ref = ParamRef(params, d.wtld);
    EXPECT_EQ(ref.flag != nullptr, setting && d.kind == TAdminParamKind::kByte);
    EXPECT_EQ(ref.num != nullptr, setting && d.kind == TAdminParamKind::kDWord);
    EXPECT_EQ(ref.text != nullptr, setting && d.kind == TAdminParamKind::kText);
  }
}

}  // namespace
}  // namespace korvel
