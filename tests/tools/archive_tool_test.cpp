// korvel-archive on a prepared archive: JSON parsed back, the filters, the
// table, and the exit codes (0 done, 1 no archive, 2 wrong command line).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exthost/plugins/msgarchive/archive_store.h"
#include "tests/support/run_program.h"
#include "tests/tools/archive_temp_dir.h"

namespace korvel::archive {
namespace {

// The KORVEL_ARCHIVE_TOOL macro names the tool's executable; one test below also passes that
// executable as a file that is not an archive.
const std::string kTool = KORVEL_ARCHIVE_TOOL;
constexpr int64_t kDay = 1714521600;  // 2024-05-01 00:00:00 UTC

// Wraps the text in single quotes for the shell and turns each quote inside into '\'' (close,
// escaped quote, reopen), so `it's` becomes 'it'\''s'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class ArchiveTool : public ::testing::Test {
 protected:
  // Four messages are written, an hour and two hours after kDay, a day and a minute after it, and
  // two days after it; the second is offline, its text has quotes and SQL punctuation, the third
  // has a newline, and the fourth carries transport fields.
  void SetUp() override {
    ASSERT_TRUE(dir_.Ok());
    db_ = dir_.File("archive.sqlite");
    TArchiveStore store;
    ASSERT_TRUE(store.Open(db_)) << store.Error();
    const auto msg = [](std::string from, std::string to, std::string text, int64_t time, bool offline = false) {
      TArchiveRecord r;
      r.sender = std::move(from);
      r.recipient = std::move(to);
      r.text = std::move(text);
      r.time = time;
      r.msg_type = 1;
      r.offline = offline;
      return r;
    };
    std::vector<TArchiveRecord> rs = {
        msg("alice", "bob", "good morning", kDay + 3600),
        msg("bob", "alice", "it's \"late\"; DROP TABLE messages; --", kDay + 7200, true),
        msg("carol", "alice", "lunch?\nat noon", kDay + 86400 + 60),
        msg("bob", "carol", "morning carol", kDay + 2 * 86400),
    };
    rs[3].transport_owner = "carol";
    rs[3].transport_uuid = "00112233445566778899AABBCCDDEEFF";
    ASSERT_TRUE(store.Write(rs)) << store.Error();
  }

  // The database is passed quoted, so a temporary path with spaces or quotes stays one argument;
  // the result is the exit code paired with the output.
  std::pair<int, std::string> Run(const std::string& args) {
    return RunProgram(kTool + " --db " + Quoted(db_) + " " + args);
  }
  // The texts of a JSON answer, in order.
  std::vector<std::string> JsonTexts(const std::string& args) {
    auto [code, out] = Run(args + " --json");
    EXPECT_EQ(code, 0) << out;
    std::vector<std::string> texts;
    // Parsing with exceptions turned off yields a discarded value on bad output, which becomes a
    // test failure instead of an exception leaving the test.
    const nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.contains("messages")) {
      ADD_FAILURE() << "not the expected JSON: " << out;
      return texts;
    }
    for (const auto& m : j["messages"]) texts.push_back(m["text"].get<std::string>());
    return texts;
  }

  TArchiveTempDir dir_;
  std::string db_;
};

TEST_F(ArchiveTool, JsonCarriesEveryField) {
  // The names are given in mixed case yet match the lower-case stored names, so the tool folds
  // case itself.
  auto [code, out] = Run("--pair Bob ALICE --json");
  ASSERT_EQ(code, 0) << out;
  const nlohmann::json j = nlohmann::json::parse(out);
  ASSERT_EQ(j["messages"].size(), 2u);
  const nlohmann::json& second = j["messages"][1];
  EXPECT_EQ(second["from"], "bob");
  EXPECT_EQ(second["to"], "alice");
  EXPECT_EQ(second["text"], "it's \"late\"; DROP TABLE messages; --");
  EXPECT_EQ(second["time"], kDay + 7200);
  EXPECT_EQ(second["time_utc"], "2024-05-01T02:00:00Z");
  EXPECT_EQ(second["offline"], true);
  EXPECT_EQ(j["messages"][0]["offline"], false);
  EXPECT_EQ(second["type"], 1);
  // A field with no value is written as JSON null.
  EXPECT_TRUE(second["transport_uuid"].is_null());

  // The account and the search together leave only "morning carol", because "good morning" is
  // between alice and bob.
  const nlohmann::json t = nlohmann::json::parse(Run("--account carol --search morning --json").second);
  ASSERT_EQ(t["messages"].size(), 1u);
  EXPECT_EQ(t["messages"][0]["transport_owner"], "carol");
  EXPECT_EQ(t["messages"][0]["transport_uuid"], "00112233445566778899AABBCCDDEEFF");
}

// A bare date given to --until still takes in messages one and two hours after its midnight.
// --since also takes a time with Z, and --until takes plain epoch seconds. Punctuation in a
// search, shell-escaped here, finds the word it surrounds. --limit keeps the newest.
TEST_F(ArchiveTool, FiltersCombine) {
  const struct {
    const char* args;
    std::vector<std::string> texts;
  } cases[] = {
      {"", {"good morning", "it's \"late\"; DROP TABLE messages; --", "lunch?\nat noon", "morning carol"}},
      {"--account alice", {"good morning", "it's \"late\"; DROP TABLE messages; --", "lunch?\nat noon"}},
      {"--pair alice carol", {"lunch?\nat noon"}},
      {"--since 2024-05-02", {"lunch?\nat noon", "morning carol"}},
      {"--until 2024-05-01", {"good morning", "it's \"late\"; DROP TABLE messages; --"}},
      {"--since 2024-05-01T01:30Z --until 1714615260", {"it's \"late\"; DROP TABLE messages; --", "lunch?\nat noon"}},
      {"--search morning", {"good morning", "morning carol"}},
      {"--search \"'\\\"late\\\";'\"", {"it's \"late\"; DROP TABLE messages; --"}},
      {"--search 'DROP TABLE'", {"it's \"late\"; DROP TABLE messages; --"}},
      {"--search morning --account alice", {"good morning"}},
      {"--limit 1", {"morning carol"}},
      {"--account nobody", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonTexts(c.args), c.texts) << c.args;
}

// The newline is printed as a \n escape so that each message stays on one line; offline messages
// show an O in their column, and a footer gives the count. --total prints only the number of rows.
TEST_F(ArchiveTool, TableShowsOneLinePerMessage) {
  auto [code, out] = Run("--account alice");
  ASSERT_EQ(code, 0) << out;
  EXPECT_NE(out.find("TIME (UTC)"), std::string::npos) << out;
  EXPECT_NE(out.find("2024-05-01 02:00:00  bob  "), std::string::npos) << out;
  EXPECT_NE(out.find("lunch?\\nat noon"), std::string::npos) << out;  // escaped: one line each
  EXPECT_NE(out.find("  O      it's"), std::string::npos) << out;    // offline flag
  EXPECT_NE(out.find("(3 messages)"), std::string::npos) << out;

  auto [tcode, total] = Run("--total");
  EXPECT_EQ(tcode, 0);
  EXPECT_EQ(total, "4\n");
}

// Each of these exits with 2 and names the option at fault. They cover unparseable values, an
// impossible month, a start after the end, a pair with one name, an account combined with a pair,
// and empty strings.
TEST_F(ArchiveTool, WrongCommandLinesExitTwo) {
  const struct {
    const char* args;
    const char* said;
  } cases[] = {
      {"--bogus", "--bogus"},
      {"--limit many", "--limit"},
      {"--since yesterday", "--since"},
      {"--until 2024-13-01", "--until"},
      {"--since 2024-05-03 --until 2024-05-01", "--since"},
      {"--pair alice", "--pair"},
      {"--account alice --pair alice bob", "--pair"},
      {"--search ''", "--search"},
      {"--account ''", "--account"},
  };
  for (const auto& c : cases) {
    auto [code, out] = Run(c.args);
    EXPECT_EQ(code, 2) << c.args << ": " << out;
    EXPECT_NE(out.find(c.said), std::string::npos) << c.args << ": " << out;
  }
}

TEST_F(ArchiveTool, MissingOrForeignArchiveExitsOne) {
  auto [code, out] = RunProgram(kTool + " --db " + Quoted(dir_.File("nothing.sqlite")));
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("no archive database"), std::string::npos) << out;

  // The executable exists but is not a database, which also gives exit 1.
  auto [fcode, fout] = RunProgram(kTool + " --db " + Quoted(KORVEL_ARCHIVE_TOOL));
  EXPECT_EQ(fcode, 1) << fout;
}

// --version and --help succeed without any --db.
TEST(ArchiveToolAlone, VersionAndHelp) {
  auto [vcode, vout] = RunProgram(kTool + " --version");
  EXPECT_EQ(vcode, 0);
  EXPECT_NE(vout.find("korvel-archive "), std::string::npos) << vout;
  auto [hcode, hout] = RunProgram(kTool + " --help");
  EXPECT_EQ(hcode, 0);
  EXPECT_NE(hout.find("--pair"), std::string::npos) << hout;
}

}  // namespace
}  // namespace korvel::archive
