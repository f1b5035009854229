// The server on the PostgreSQL user base while PostgreSQL goes away and
// comes back: logins of known accounts and messages between logged-in users
// go on, changes are refused and never confirmed, the outage is said once
// (on standard error and by korvel-admin status), and changes are kept again
// without a restart. Each test stops a PostgreSQL of its own, so the
// program's shared one stays up for the other tests.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "tests/support/pg_user_base.h"
#include "tests/support/tarvo_process.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

constexpr char kAdminKey[] = "pg-admin-key";
constexpr char kSaidDown[] = "the user base cannot keep changes: PostgreSQL unreachable";
constexpr char kSaidBack[] = "the user base keeps its changes again";

bool Register(uint16_t port, const std::string& name) {
  TTestClient c;
  TConnectOptions options;
  options.timeout = 2000ms;
  if (!c.Connect(port, TTransport::kPlain, options)) return false;
  return c.Register(name, "pw", name + "@example.org", kAdminKey, 2000ms).Ok();
}

bool Login(uint16_t port, const std::string& name) {
  TTestClient c;
  return c.Connect(port) && c.HelloAndLogin(name, "pw").Ok();
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PgUserBase : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pg_.Start()) << pg_.problem();
    ASSERT_TRUE(server_.Ready());
    server_.Set("BindAddress", "127.0.0.1");
    server_.Set("CurAdminKey", kAdminKey);
    std::string why;
    ASSERT_TRUE(UsePostgresBase(server_, pg_, why, &database_)) << why;
  }

  // Polls until the server's output holds the text n times (bounded).
  bool WaitSaid(const std::string& text, size_t n) {
    for (int i = 0; i < 100; ++i) {
      if (Occurrences(server_.Output(), text) >= n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  test::TPgTestServer pg_;  // declared first: stopped after the server
  TestServer server_;
  std::string database_;
};

TEST_F(PgUserBase, ServerRidesOutAPostgresOutage) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  ASSERT_TRUE(Register(server_.Port(), "anna"));
  ASSERT_TRUE(Login(server_.Port(), "anna"));

  ASSERT_TRUE(pg_.Stop());
  EXPECT_TRUE(Login(server_.Port(), "anna")) << "a known account logs in from memory";
  EXPECT_FALSE(Register(server_.Port(), "bert")) << "not kept, so not confirmed";
  // The server's tick reports the outage (bounded wait).
  WaitSaid(kSaidDown, 1);
  EXPECT_FALSE(Register(server_.Port(), "bert"));

  ASSERT_TRUE(pg_.Resume());
  bool kept = false;
  for (int i = 0; i < 40 && !kept; ++i) {
    std::this_thread::sleep_for(250ms);
    kept = Register(server_.Port(), "bert");
  }
  EXPECT_TRUE(kept);
  WaitSaid(kSaidBack, 1);
  const std::string out = server_.Output();
  EXPECT_EQ(Occurrences(out, kSaidDown), 1u) << out;
  EXPECT_EQ(Occurrences(out, kSaidBack), 1u) << out;

  // Kept for real: a restart reads bert back from the database.
  ASSERT_TRUE(server_.Stop());
  ASSERT_TRUE(server_.Start()) << server_.Output();
  EXPECT_TRUE(Login(server_.Port(), "bert"));
}

// ---- under load ------------------------------------------------------------------

std::string ContactProps(std::string_view account) {
  return MakeStld(0x0002, account) + MakeStld(0x0003, account) + MakeStld(0x0004, std::string(1, '\0')) +
         MakeStld(0x0005, {});
}

// What the load saw in one phase (before, during or after an outage).
struct TTally {
  int messages_sent = 0, messages_delivered = 0;
  int logins = 0, logins_ok = 0;
  int changes = 0, changes_confirmed = 0;
  std::string refused;  // the changes refused, for the failure messages
};

// A steady load on one server: pairs of logged-in users exchanging
// messages, logins of accounts the server has seen, and a stream of
// changes of three kinds (registrations, contact list additions, details
// updates). Every confirmed change is remembered, to be looked for after.
class TOutageLoad {
 public:
  static constexpr int kPairs = 2;
  static constexpr int kMessagesPerRound = 5;

  explicit TOutageLoad(uint16_t port) : port_(port) {}

  // The accounts, registered and logged in while PostgreSQL is up.
  ::testing::AssertionResult Prepare() {
    for (const char* name : {"sender0", "reader0", "sender1", "reader1", "owner", "editor", "visitor"}) {
      if (!Register(port_, name)) return ::testing::AssertionFailure() << "cannot register " << name;
    }
    for (int i = 0; i < kPairs; ++i) {
      senders_.push_back(std::make_unique<TTestClient>());
      receivers_.push_back(std::make_unique<TTestClient>());
      if (!LogIn(*senders_.back(), "sender" + std::to_string(i)) ||
          !LogIn(*receivers_.back(), "reader" + std::to_string(i))) {
        return ::testing::AssertionFailure() << "pair " << i << " cannot log in";
      }
      // Type 1 messages reach only a client that announced capability 1.
      TReply own = receivers_.back()->Request(
          kBexPresence, kPresSetClientInfo,
          TWtldBuilder().Bytes(1, WordToBytes(1)).U16(2, 1).Text(3, "test").Bytes(4, std::string(8, '\0')),
          kPresOwnInfo);
      if (!own.expected) return ::testing::AssertionFailure() << "reader " << i << " has no capabilities";
    }
    if (!Login(port_, "editor") || !Login(port_, "visitor")) {
      return ::testing::AssertionFailure() << "the accounts to log in again were never seen";
    }
    return ::testing::AssertionSuccess();
  }

  // One round: messages on every pair, one login of a known account, one change.
  void Round(TTally& t) {
    for (int i = 0; i < kPairs; ++i) {
      for (int m = 0; m < kMessagesPerRound; ++m) {
        const std::string text = "m" + std::to_string(++message_id_);
        ++t.messages_sent;
        senders_[i]->Send(kBexMessages, kMsgSend,
                          TWtldBuilder().Text(1, "reader" + std::to_string(i)).U32(2, message_id_).U32(3, 1).Text(4, text));
        TRecvResult got = receivers_[i]->ReceiveUntil(kBexMessages, kMsgDeliver, 1000ms);
        if (got.Ok() && got.Fields().Text(4) == text) ++t.messages_delivered;
      }
    }
    ++t.logins;
    if (Login(port_, "visitor")) ++t.logins_ok;
    ++t.changes;
    if (Change(t)) {
      ++t.changes_confirmed;
    } else {
      t.refused += " " + last_change_;
    }
  }

  // True once a registration is confirmed again (each try is a change).
  bool RegistrationKept() {
    TTally ignored;
    return Registration(ignored);
  }

  const std::set<std::string>& registered() const { return registered_; }
  const std::set<std::string>& refused() const { return refused_; }
  const std::set<std::string>& listed() const { return listed_; }
  const std::string& city() const { return city_; }

 private:
  bool LogIn(TTestClient& c, const std::string& name) {
    return c.Connect(port_) && c.HelloAndLogin(name, "pw").Ok();
  }

  // The next change in turn; true when the server confirmed it.
  bool Change(TTally& t) {
    switch (change_++ % 3) {
      case 0: return Registration(t);
      case 1: return ContactAdded(t);
      default: return DetailsUpdated(t);
    }
  }

  bool Registration(TTally&) {
    const std::string name = "reg" + std::to_string(++name_id_);
    last_change_ = "registration of " + name;
    if (!Register(port_, name)) {
      refused_.insert(name);
      return false;
    }
    registered_.insert(name);
    return true;
  }

  // On the owner's connection; a change the base cannot keep closes it, so
  // it logs in again (from memory) when needed.
  bool ContactAdded(TTally& t) {
    last_change_ = "contact added";
    if (!owner_.Connected() || owner_.PeerClosed()) {
      owner_.Close();
      ++t.logins;
      if (!LogIn(owner_, "owner")) return false;
      ++t.logins_ok;
    }
    const std::string pal = "pal" + std::to_string(++name_id_);
    TReply r = owner_.Request(kBexContactList, kClAddItem,
                              TWtldBuilder().U16(1, kItemContact).U32(2, 0).Bytes(3, ContactProps(pal)), kClAddReply,
                              2000ms);
    if (!r.Ok()) return false;
    listed_.insert(pal);
    return true;
  }

  // A fresh connection each time: the details of one connection are counted
  // against a flood limit.
  bool DetailsUpdated(TTally& t) {
    last_change_ = "details updated";
    TTestClient editor;
    ++t.logins;
    if (!LogIn(editor, "editor")) return false;
    ++t.logins_ok;
    const std::string city = "city" + std::to_string(++name_id_);
    TReply r = editor.Request(kBexDetails, kDetUpdate, TWtldBuilder().Text(1, "editor").Text(7, city), kDetUpdateReply,
                              2000ms);
    if (!r.Ok()) return false;
    city_ = city;
    return true;
  }

  uint16_t port_;
  std::vector<std::unique_ptr<TTestClient>> senders_, receivers_;
  TTestClient owner_;
  uint32_t message_id_ = 0;
  int change_ = 0;
  int name_id_ = 0;
  std::set<std::string> registered_, refused_, listed_;
  std::string city_;
  std::string last_change_;
};

// korvel-admin status --json: what it says the user base cannot keep ("" when
// it keeps everything); nullopt when the tool failed.
std::optional<std::string> SaveProblem(const TestServer& server) {
  TTarvoRun r = TTarvoProcess::Run(KORVEL_ADMIN_TOOL,
                                   {"--port", std::to_string(server.AdminPort()), "--server-dir", server.Dir(),
                                    "--timeout", "10", "status", "--json"},
                                   {});
  if (r.exit != 0) return std::nullopt;
  const auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (j.is_discarded() || !j.contains("save_problem")) return std::nullopt;
  return j["save_problem"].get<std::string>();
}

TEST_F(PgUserBase, OutagesUnderLoadLoseNothingConfirmed) {
  server_.Set("StartAdmin", 1);
  server_.Set("DisableAntiFlood", 1);
  ASSERT_TRUE(server_.Start()) << server_.Output();
  ASSERT_TRUE(server_.WaitListening(server_.AdminPort()));
  TOutageLoad load(server_.Port());
  ASSERT_TRUE(load.Prepare());
  EXPECT_EQ(SaveProblem(server_), std::optional<std::string>(""));

  // A load of bounded rounds for about a while.
  auto run = [&](TTally& t, TClock::duration span, int max_rounds) {
    const auto until = TClock::now() + span;
    for (int i = 0; i < max_rounds && (i < 2 || TClock::now() < until); ++i) load.Round(t);
  };
  TTally before;
  run(before, 1s, 30);
  EXPECT_EQ(before.changes_confirmed, before.changes) << "refused:" << before.refused;
  EXPECT_EQ(before.messages_delivered, before.messages_sent);

  // Two outages: the line is said once for each.
  for (size_t outage = 1; outage <= 2; ++outage) {
    SCOPED_TRACE("outage " + std::to_string(outage));
    ASSERT_TRUE(pg_.Stop());
    TTally during;
    run(during, 2s, 60);
    EXPECT_GT(during.changes, 0);
    EXPECT_EQ(during.changes_confirmed, 0) << "nothing is confirmed that cannot be kept";
    EXPECT_EQ(during.messages_delivered, during.messages_sent) << "messages need no user base";
    EXPECT_EQ(during.logins_ok, during.logins) << "known accounts log in from memory";
    EXPECT_TRUE(WaitSaid(kSaidDown, outage)) << server_.Output();
    const std::optional<std::string> down = SaveProblem(server_);
    ASSERT_TRUE(down.has_value());
    EXPECT_NE(down->find("PostgreSQL unreachable"), std::string::npos) << *down;

    ASSERT_TRUE(pg_.Resume());
    // Changes work again within seconds, without a restart (bounded poll).
    bool kept = false;
    for (int i = 0; i < 80 && !kept; ++i) {
      kept = load.RegistrationKept();
      if (!kept) std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(kept) << server_.Output();
    EXPECT_TRUE(WaitSaid(kSaidBack, outage)) << server_.Output();
    std::optional<std::string> up;
    for (int i = 0; i < 20 && up != std::optional<std::string>(""); ++i) {
      up = SaveProblem(server_);
      if (up != std::optional<std::string>("")) std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(up, std::optional<std::string>(""));
    TTally after;
    run(after, 500ms, 15);
    EXPECT_EQ(after.changes_confirmed, after.changes) << "refused:" << after.refused;
    EXPECT_EQ(after.messages_delivered, after.messages_sent);
  }
  const std::string out = server_.Output();
  EXPECT_EQ(Occurrences(out, kSaidDown), 2u) << out;
  EXPECT_EQ(Occurrences(out, kSaidBack), 2u) << out;

  // Everything confirmed is in the database: the accounts by name, and the
  // list and details as a restarted server (nothing in memory) reads them.
  ASSERT_TRUE(server_.Stop());
  std::string names;
  ASSERT_EQ(pg_.Psql(database_, "SELECT name FROM krv_accounts ORDER BY name", &names), 0);
  names = "\n" + names + "\n";  // one name a line
  for (const std::string& name : load.registered()) {
    EXPECT_NE(names.find("\n" + name + "\n"), std::string::npos) << name << " was confirmed but is gone";
  }
  EXPECT_FALSE(load.refused().empty());
  for (const std::string& name : load.refused()) {
    EXPECT_EQ(names.find("\n" + name + "\n"), std::string::npos) << name << " was refused but kept";
  }
  ASSERT_TRUE(server_.Start()) << server_.Output();
  TTestClient owner;
  ASSERT_TRUE(owner.Connect(server_.Port()));
  ASSERT_TRUE(owner.HelloAndLogin("owner", "pw").Ok());
  TReply list = owner.Request(kBexContactList, kClListRequest, {}, kClList);
  ASSERT_TRUE(list.expected);
  for (const std::string& pal : load.listed()) {
    EXPECT_NE(list.fields.Text(1).find(MakeStld(0x0002, pal)), std::string::npos) << pal << " left the list";
  }
  TTestClient editor;  // its own details come in the full form, with the city
  ASSERT_TRUE(editor.Connect(server_.Port()));
  ASSERT_TRUE(editor.HelloAndLogin("editor", "pw").Ok());
  TReply details = editor.Request(kBexDetails, kDetRequest, TWtldBuilder().Text(1, "editor"), kDetReply);
  ASSERT_TRUE(details.Ok());
  EXPECT_EQ(details.fields.Text(9), load.city()) << "the last confirmed update";
}

// Accounts the server has not read since its start are there all the same,
// whichever working set it holds: they log in, keep their names and are
// found by search.
TEST(PgUserBaseWorkingSet, AccountsNotReadSinceTheStartAreServedInEither) {
  for (const char* working_set : {"first-use", "all"}) {
    SCOPED_TRACE(working_set);
    TestServer server;
    ASSERT_TRUE(server.Ready());
    server.Set("BindAddress", "127.0.0.1");
    server.Set("CurAdminKey", kAdminKey);
    std::string why;
    ASSERT_TRUE(UsePostgresBase(server, why)) << why;
    server.SetIn("PostgreSQL", "WorkingSet", working_set);
    ASSERT_TRUE(server.Start()) << server.Output();
    for (const char* name : {"anna", "bert", "carl"}) ASSERT_TRUE(Register(server.Port(), name));
    ASSERT_TRUE(server.Stop());
    ASSERT_TRUE(server.Start()) << server.Output();

    EXPECT_TRUE(Login(server.Port(), "bert"));
    EXPECT_FALSE(Login(server.Port(), "nobody"));
    EXPECT_FALSE(Register(server.Port(), "anna")) << "the name is taken, read or not";
    TTestClient c;
    ASSERT_TRUE(c.Connect(server.Port()) && c.HelloAndLogin("bert", "pw").Ok());
    const struct {
      const char* account;
      const char* found;  // empty: no hit
    } searches[] = {{"ANNA", "anna"}, {"Carl", "carl"}, {"c%", ""}, {"_arl", ""}, {"nobody", ""}};
    for (const auto& s : searches) {
      TReply r = c.Request(kBexDetails, kDetSearch, TWtldBuilder().Text(0x0001, s.account),
                           kDetSearchReply);
      ASSERT_TRUE(r.expected) << s.account;
      if (*s.found == 0) {
        EXPECT_NE(r.code.value_or(0), 0) << s.account;
      } else {
        EXPECT_EQ(r.code.value_or(0), 0) << s.account;
        EXPECT_EQ(r.fields.Text(0x0002), s.found);
      }
    }
  }
}

}  // namespace
}  // namespace korvel
