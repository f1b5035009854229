// The message archive end to end: a real server with the real extension
// host running the KrvArchive plugin from its TarvoExt directory, two
// users exchanging one message stored for later delivery and one delivered
// at once, and korvel-archive (from the same program directory, so with
// its default archive path) finding both with the right offline flags.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "tests/support/prepared_base.h"
#include "tests/support/run_program.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "secret";

std::string MessageTo(std::string_view to, uint32_t id, std::string_view text) {
  return TWtldBuilder().Text(0x0001, to).U32(0x0002, id).U32(0x0003, 1).Bytes(0x0004, text).Data();
}

class Archive : public TServerTest {
 protected:
  void SetUp() override {
    TServerTest::SetUp();
    {
      TPreparedBase prepared(server_);
      ASSERT_TRUE(prepared.Bound());
      for (const char* name : {"alice", "bob"}) {
        ASSERT_TRUE(prepared.AddAccount(name, kPassword));
        ASSERT_TRUE(prepared.StoreContacts(name, {}));  // has logged in before: may get offline messages
      }
    }
    const fs::path plugin_dir = fs::path(server_.Dir()) / "TarvoExt" / "KrvArchive";
    fs::create_directories(plugin_dir);
    fs::copy_file(KORVEL_ARCHIVE_PLUGIN, plugin_dir / "KrvArchive.so");
  }

  // Polls until the archive file exists: the plugin has been created in its host.
  bool WaitForArchive() {
    const fs::path db = fs::path(server_.Dir()) / "TarvoDB" / "KrvArchive.sqlite";
    for (int i = 0; i < 150 && !fs::exists(db); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return fs::exists(db);
  }

  // korvel-archive's JSON once it lists `want` messages (or the last answer).
  nlohmann::json WaitForMessages(const std::string& args, size_t want) {
    nlohmann::json j;
    for (int i = 0; i < 100; ++i) {
      auto [code, out] = RunProgram(server_.Path("korvel-archive") + " " + args + " --json");
      j = nlohmann::json::parse(out, nullptr, false);
      if (code == 0 && !j.is_discarded() && j["messages"].size() >= want) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return j;
  }
};

TEST_F(Archive, LiveAndOfflineMessagesAreArchivedWithTheirFlags) {
  ASSERT_TRUE(server_.Start()) << server_.Output();
  ASSERT_TRUE(WaitForArchive()) << "the plugin did not start\n" << server_.Log();

  TTestClient alice;
  LogInAs(alice, "alice", kPassword);
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, MessageTo("bob", 1, "while you were away")));

  TTestClient bob;
  LogInAs(bob, "bob", kPassword);
  TReply own = bob.Request(kBexPresence, kPresSetClientInfo,
                           TWtldBuilder().Bytes(0x0001, WordToBytes(1)).U16(0x0002, 1).Text(0x0003, "test")
                               .Bytes(0x0004, std::string(8, '\0')),
                           kPresOwnInfo);
  ASSERT_TRUE(own.expected);
  ASSERT_TRUE(alice.Send(kBexMessages, kMsgSend, MessageTo("bob", 2, "it's \"live\" now")));
  ASSERT_TRUE(bob.ReceiveUntil(kBexMessages, kMsgDeliver).Ok()) << "the live message did not arrive";

  const nlohmann::json j = WaitForMessages("--pair bob alice", 2);
  ASSERT_FALSE(j.is_discarded());
  ASSERT_EQ(j["messages"].size(), 2u) << j.dump(2) << "\n" << server_.Log();
  const nlohmann::json& stored = j["messages"][0];
  const nlohmann::json& live = j["messages"][1];
  EXPECT_EQ(stored["from"], "alice");
  EXPECT_EQ(stored["to"], "bob");
  EXPECT_EQ(stored["text"], "while you were away");
  EXPECT_EQ(stored["offline"], true);
  EXPECT_EQ(live["text"], "it's \"live\" now");
  EXPECT_EQ(live["offline"], false);
  EXPECT_EQ(live["type"], 1);

  // Full-text search sees the same rows.
  const nlohmann::json found = WaitForMessages("--search away", 1);
  ASSERT_EQ(found["messages"].size(), 1u) << found.dump(2);
  EXPECT_EQ(found["messages"][0]["text"], "while you were away");
}

}  // namespace
}  // namespace korvel
