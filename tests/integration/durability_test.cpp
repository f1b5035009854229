// No confirmed change is lost when the server dies: rounds of a load that
// registers accounts, adds them to a contact list and stores offline
// messages, each round ended by SIGKILL at a random moment, and after every
// restart everything confirmed before the kill is there.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "tests/support/pg_user_base.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

constexpr char kAdminKey[] = "durability-admin-key";
constexpr char kPassword[] = "pw";
constexpr int kRounds = 8;
// The mailbox keeps 50 messages; more would be dropped by design.
constexpr int kMaxMessages = 45;
// Changes per round at most: the whole list must still fit one reply.
constexpr int kPerRound = 150;

std::string ContactProps(std::string_view account) {
  return MakeStld(0x0002, account) + MakeStld(0x0003, account) + MakeStld(0x0004, std::string(1, '\0')) +
         MakeStld(0x0005, {});
}

bool Register(uint16_t port, const std::string& name) {
  TTestClient c;
  TConnectOptions options;
  options.timeout = 2000ms;
  if (!c.Connect(port, TTransport::kPlain, options)) return false;
  return c.Register(name, kPassword, name + "@example.org", kAdminKey, 2000ms).Ok();
}

class Durability : public ::testing::Test {
 protected:
  // The user base library under test.
  virtual TUserBaseKind Kind() const { return TUserBaseKind::kEmbedded; }

  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    if (Kind() == TUserBaseKind::kPostgres) {
      std::string why;
      ASSERT_TRUE(UsePostgresBase(server_, why, &database_)) << why;
    }
    server_.Set("BindAddress", "127.0.0.1");
    server_.Set("CurAdminKey", kAdminKey);
    server_.Set("DisableAntiFlood", 1);
    ASSERT_TRUE(server_.Start());
    // The owner of the list, and the mailbox, which must have logged in once
    // to be given messages while away.
    ASSERT_TRUE(Register(server_.Port(), "owner"));
    ASSERT_TRUE(Register(server_.Port(), "box"));
    TTestClient box;
    ASSERT_TRUE(box.Connect(server_.Port()));
    ASSERT_TRUE(box.HelloAndLogin("box", kPassword).Ok());
  }

  // One round of load until the connection breaks; what it confirmed is
  // added to the sets.
  void Load(int round) {
    TTestClient owner;
    if (!owner.Connect(server_.Port()) || !owner.HelloAndLogin("owner", kPassword).Ok()) return;
    for (int i = 0; i < kPerRound; ++i) {
      const std::string name = "r" + std::to_string(round) + "n" + std::to_string(i);
      if (!Register(server_.Port(), name)) return;
      accounts_.insert(name);
      TReply added = owner.Request(kBexContactList, kClAddItem,
                                   TWtldBuilder().U16(1, kItemContact).U32(2, 0).Bytes(3, ContactProps(name)),
                                   kClAddReply, 2000ms);
      if (!added.Ok()) return;
      contacts_.insert(name);
      if (messages_ < kMaxMessages) {
        if (!owner.Send(kBexMessages, kMsgSend,
                        TWtldBuilder().Text(1, "box").U32(2, i + 1).U32(3, 1).Text(4, name))) {
          return;
        }
        // The answer to a ping comes after the message was handled.
        if (!owner.Ping(9) || !owner.ReceiveUntil(kBexCommon, kCommonPong, 2000ms).Ok()) return;
        ++messages_;
      }
    }
  }

  void Check() {
    for (const std::string& name : accounts_) {
      TTestClient c;
      ASSERT_TRUE(c.Connect(server_.Port()));
      ASSERT_TRUE(c.HelloAndLogin(name, kPassword).Ok()) << name << " was confirmed but is gone";
    }
    TTestClient owner;
    ASSERT_TRUE(owner.Connect(server_.Port()));
    ASSERT_TRUE(owner.HelloAndLogin("owner", kPassword).Ok());
    TReply list = owner.Request(kBexContactList, kClListRequest, {}, kClList);
    ASSERT_TRUE(list.expected);
    const std::string bytes = list.fields.Text(1);
    for (const std::string& name : contacts_) {
      EXPECT_NE(bytes.find(MakeStld(0x0002, name)), std::string::npos) << name << " left the list";
    }
    owner.Close();
    TTestClient box;
    ASSERT_TRUE(box.Connect(server_.Port()));
    ASSERT_TRUE(box.HelloAndLogin("box", kPassword).Ok());
    ASSERT_TRUE(box.Send(kBexMessages, kMsgOfflineRequest, {}, 4));
    int stored = 0;
    for (int i = 0; i < 100; ++i) {
      TRecvResult r = box.Receive();
      if (!r.Ok() || r->Is(kBexMessages, kMsgOfflineEnd)) break;
      if (r->Is(kBexMessages, kMsgDeliver)) ++stored;
    }
    EXPECT_GE(stored, messages_);  // kept, not fetched away: the count grows
  }

  TestServer server_;
  std::string database_;  // of the PostgreSQL base
  std::set<std::string> accounts_;
  std::set<std::string> contacts_;
  int messages_ = 0;
};

// The same kills, against either user base library.
class DurabilityOfEachBase : public Durability,
                             public ::testing::WithParamInterface<TUserBaseKind> {
 protected:
  TUserBaseKind Kind() const override { return GetParam(); }
};

TEST_P(DurabilityOfEachBase, EverythingConfirmedSurvivesSigkill) {
  std::mt19937 rng(20261213);
  // Within the time a round takes, so the kill falls among the changes.
  std::uniform_int_distribution<int> delay_ms(5, 120);
  for (int round = 0; round < kRounds; ++round) {
    const pid_t pid = server_.Pid();
    ASSERT_GT(pid, 0);
    const auto delay = std::chrono::milliseconds(delay_ms(rng));
    std::thread killer([pid, delay] {
      std::this_thread::sleep_for(delay);
      kill(pid, SIGKILL);
    });
    Load(round);
    killer.join();
    ASSERT_TRUE(server_.WaitExit(10s));
    ASSERT_EQ(server_.TermSignal(), SIGKILL);
    ASSERT_TRUE(server_.Start()) << server_.Output();
    Check();
    if (HasFatalFailure()) return;
  }
  // The load did something in most rounds.
  EXPECT_GT(accounts_.size(), static_cast<size_t>(kRounds));
  EXPECT_GT(messages_, 0);
  if (Kind() == TUserBaseKind::kPostgres) {
    // The accounts are where they were sent: in the database.
    std::string count;
    ASSERT_EQ(test::SharedPgTestServer().Psql(database_, "SELECT count(*) FROM krv_accounts", &count), 0);
    EXPECT_GE(std::stoul(count), accounts_.size() + 2);  // and the owner and the box
  }
}

INSTANTIATE_TEST_SUITE_P(Bases, DurabilityOfEachBase,
                         ::testing::Values(TUserBaseKind::kEmbedded, TUserBaseKind::kPostgres),
                         [](const auto& info) { return UserBaseName(info.param); });

// The journal file of the server's user base (the only one between saves).
std::string JournalOf(const TestServer& server) {
  std::string found;
  for (const auto& e : std::filesystem::directory_iterator(server.Path("TarvoDB"))) {
    if (e.path().extension() == ".tvj") found = e.path().string();
  }
  return found;
}

// After a kill the start banner says that the journal was replayed, how many
// records and from which file; a journal that ends in damage is cut there,
// and the banner and standard error say so.
TEST_F(Durability, StartAfterAKillSaysWhatItReplayed) {
  for (const char* name : {"anna", "bert", "carl"}) ASSERT_TRUE(Register(server_.Port(), name));
  ASSERT_TRUE(server_.Signal(SIGKILL));
  ASSERT_TRUE(server_.WaitExit(10s));
  const std::string journal = JournalOf(server_);
  ASSERT_FALSE(journal.empty());
  const std::string file = std::filesystem::path(journal).filename().string();

  ASSERT_TRUE(server_.Start()) << server_.Output();
  std::smatch m;
  const std::string out = server_.Output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("journal:  replayed ([0-9]+) records from (\\S+) \\(([0-9]+) records\\)\n")))
      << out;
  EXPECT_GE(std::stoul(m[1]), 5u) << "five registrations at least";
  EXPECT_EQ(m[2], file);
  EXPECT_EQ(m[1], m[3]) << "one file holds them all";
  for (const char* name : {"anna", "bert", "carl"}) {
    TTestClient c;
    ASSERT_TRUE(c.Connect(server_.Port()));
    EXPECT_TRUE(c.HelloAndLogin(name, kPassword).Ok()) << name;
  }

  // A record cut short at the end, as a torn write leaves it.
  ASSERT_TRUE(server_.Signal(SIGKILL));
  ASSERT_TRUE(server_.WaitExit(10s));
  const uintmax_t sound = std::filesystem::file_size(journal);
  {
    std::ofstream torn(journal, std::ios::binary | std::ios::app);
    torn << std::string("\x00\x00\x01\x00\x12\x34", 6);
  }
  ASSERT_TRUE(server_.Start()) << server_.Output();
  const std::string cut = "; cut at a damaged record at byte " + std::to_string(sound) + " of " + file + " (6 bytes dropped)";
  EXPECT_NE(server_.Output().find("journal:  replayed "), std::string::npos) << server_.Output();
  EXPECT_NE(server_.Output().find(cut + "\n"), std::string::npos) << server_.Output();
  EXPECT_NE(server_.Output().find("KorvelSrv32: the journal in "), std::string::npos) << "said on standard error too";
  EXPECT_EQ(std::filesystem::file_size(journal), sound) << "the damage is cut off";
  TTestClient c;
  ASSERT_TRUE(c.Connect(server_.Port()));
  EXPECT_TRUE(c.HelloAndLogin("carl", kPassword).Ok()) << "what came before the damage is kept";
}

}  // namespace
}  // namespace korvel
