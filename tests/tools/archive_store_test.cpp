// The archive's store, writer and queries against real SQLite files:
// round trip of every field, batching per Tick, the queue bound, pair and
// account queries, time ranges, full-text search taken literally, the
// limit, and retention in batches at most once a minute.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exthost/plugins/msgarchive/archive_reader.h"
#include "exthost/plugins/msgarchive/archive_queue.h"
#include "exthost/plugins/msgarchive/archive_store.h"
#include "exthost/plugins/msgarchive/archive_writer.h"
#include "tests/tools/archive_temp_dir.h"

namespace korvel::archive {
namespace {

// All the times below are offsets from this one value, so the order by time is also the order in
// which the records are built.
constexpr int64_t kNow = 1714560000;  // 2024-05-01 10:40:00 UTC

// Only the time, the two names, the type and the text are set; every flag and the transport fields
// keep their defaults, and the tests set only the fields they check.
TArchiveRecord Msg(std::string from, std::string to, std::string text, int64_t time = kNow) {
  TArchiveRecord r;
  r.time = time;
  r.sender = std::move(from);
  r.recipient = std::move(to);
  r.msg_type = 1;
  r.text = std::move(text);
  return r;
}

// Reducing results to their texts lets one comparison check both which rows came back and in what
// order.
std::vector<std::string> Texts(const std::vector<TArchiveRecord>& rs) {
  std::vector<std::string> out;
  for (const TArchiveRecord& r : rs) out.push_back(r.text);
  return out;
}

// Each test gets a fresh directory and a store opened on a new file there; reads go through a
// separate TArchiveReader on the same path, so every check sees what the store put in the file.
class ArchiveStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without this check, File would give "/KrvArchive.sqlite" from the empty path and the test
    // would go on at the file system root.
    ASSERT_TRUE(dir_.Ok());
    path_ = dir_.File("KrvArchive.sqlite");
    ASSERT_TRUE(store_.Open(path_)) << store_.Error();
  }

  // A new reader for each call sees every row written so far; EXPECT rather than ASSERT is used
  // because a fatal assertion cannot sit in a function that returns a value.
  std::vector<TArchiveRecord> Find(const TArchiveQuery& q) {
    TArchiveReader reader;
    EXPECT_TRUE(reader.Open(path_)) << reader.Error();
    std::vector<TArchiveRecord> out;
    EXPECT_TRUE(reader.Find(q, out)) << reader.Error();
    return out;
  }
  // -1 stands for a reader that could not open, which no test expects, so an open failure shows up
  // as a count mismatch.
  int64_t Count() {
    TArchiveReader reader;
    return reader.Open(path_) ? reader.Count() : -1;
  }

  TArchiveTempDir dir_;
  std::string path_;
  TArchiveStore store_;
};

TEST_F(ArchiveStore, EveryFieldComesBackAsWritten) {
  TArchiveRecord plain = Msg("alice", "bob", "hello");
  TArchiveRecord flagged = Msg("bob", "alice", "QUJD", kNow + 1);
  flagged.msg_type = 2;
  flagged.offline = flagged.encrypted = flagged.system = flagged.multiple_copy = flagged.ack_requested = true;
  flagged.system_class = 7;
  TArchiveRecord transport = Msg("carol@net", "alice", "via bridge", kNow + 2);
  transport.transport_owner = "alice";
  transport.transport_uuid = "00112233445566778899AABBCCDDEEFF";
  const std::vector<TArchiveRecord> written = {plain, flagged, transport};
  ASSERT_TRUE(store_.Write(written)) << store_.Error();

  std::vector<TArchiveRecord> got = Find({});
  ASSERT_EQ(got.size(), 3u);
  // The store assigns a positive id on write; clearing it lets the equality check cover every
  // other field against the record as written.
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_GT(got[i].id, 0);
    got[i].id = 0;
    EXPECT_EQ(got[i], written[i]) << i;
  }
}

// The pair matches both directions between its two names and nothing else: "a to c" and "c to b"
// involve a third name, and "b to b" lacks alice. The order in which the pair is given does not
// matter.
TEST_F(ArchiveStore, PairQueryTakesBothDirectionsAndNothingElse) {
  ASSERT_TRUE(store_.Write(std::vector<TArchiveRecord>{
      Msg("alice", "bob", "a to b", kNow), Msg("bob", "alice", "b to a", kNow + 1),
      Msg("alice", "carol", "a to c", kNow + 2), Msg("carol", "bob", "c to b", kNow + 3),
      Msg("bob", "bob", "b to b", kNow + 4)}));
  TArchiveQuery pair;
  pair.pair = {"alice", "bob"};
  EXPECT_EQ(Texts(Find(pair)), (std::vector<std::string>{"a to b", "b to a"}));
  pair.pair = {"bob", "alice"};
  EXPECT_EQ(Texts(Find(pair)), (std::vector<std::string>{"a to b", "b to a"}));

  // An account matches as either sender or recipient: carol sent "c to b" and received "a to c".
  TArchiveQuery account;
  account.account = "carol";
  EXPECT_EQ(Texts(Find(account)), (std::vector<std::string>{"a to c", "c to b"}));
  account.account = "CAROL";  // names are stored lower-case; the caller folds
  EXPECT_TRUE(Find(account).empty());
}

TEST_F(ArchiveStore, TimeRangeIsInclusiveAndLimitKeepsTheNewest) {
  std::vector<TArchiveRecord> rs;
  // The messages are 60 seconds apart, so m0 is at kNow and m9 at kNow + 540.
  for (int i = 0; i < 10; ++i) rs.push_back(Msg("alice", "bob", "m" + std::to_string(i), kNow + i * 60));
  ASSERT_TRUE(store_.Write(rs));

  TArchiveQuery q;
  // kNow + 120 and kNow + 240 are exactly the times of m2 and m4, and both come back, so both
  // bounds are inclusive.
  q.since = kNow + 2 * 60;
  q.until = kNow + 4 * 60;
  EXPECT_EQ(Texts(Find(q)), (std::vector<std::string>{"m2", "m3", "m4"}));

  TArchiveQuery newest;
  // The limit keeps the three newest rows, yet they are returned oldest first.
  newest.limit = 3;
  EXPECT_EQ(Texts(Find(newest)), (std::vector<std::string>{"m7", "m8", "m9"}));
  // A limit of 0 means no limit, so all ten rows come back.
  newest.limit = 0;
  EXPECT_EQ(Find(newest).size(), 10u);
}

TEST_F(ArchiveStore, SearchFindsWordsButNotEncryptedData) {
  // This record holds both search words, but no case below finds it, so a record flagged as
  // encrypted is never returned by a search.
  TArchiveRecord secret = Msg("alice", "bob", "invoice march");
  secret.encrypted = true;
  ASSERT_TRUE(store_.Write(std::vector<TArchiveRecord>{
      Msg("alice", "bob", "The Invoice for March is attached"), Msg("bob", "alice", "which invoice?"),
      Msg("carol", "bob", "march on"), secret}));
  // Every word of a search must appear, in any case. "invoice march" finds only the first text,
  // because "which invoice?" lacks march. The "?" next to "invoice" does not stop "INVOICE" from
  // matching.
  const struct {
    const char* search;
    std::vector<std::string> found;
  } cases[] = {
      {"invoice march", {"The Invoice for March is attached"}},
      {"INVOICE", {"The Invoice for March is attached", "which invoice?"}},
      {"march", {"The Invoice for March is attached", "march on"}},
      {"april", {}},
  };
  for (const auto& c : cases) {
    TArchiveQuery q;
    q.search = c.search;
    EXPECT_EQ(Texts(Find(q)), c.found) << c.search;
  }
  // Alone, "march" finds two texts; adding the account leaves only carol's.
  TArchiveQuery combined;
  combined.search = "march";
  combined.account = "carol";
  EXPECT_EQ(Texts(Find(combined)), (std::vector<std::string>{"march on"}));
}

TEST_F(ArchiveStore, MetacharactersAreStoredAndFoundLiterally) {
  // The texts mix SQL quotes and comment markers, full-text operators (NEAR, OR, AND NOT, a
  // trailing star), LIKE wildcards and a backslash, so any of them that reached a statement
  // unquoted would change its meaning.
  const std::vector<std::string> texts = {
      R"(it's "quoted"; DROP TABLE messages; --)",
      "Robert'); DELETE FROM messages_fts; --",
      "NEAR(alpha beta) OR gamma* AND NOT delta",
      "percent 100% _under_ back\\slash",
  };
  std::vector<TArchiveRecord> rs;
  for (const std::string& t : texts) rs.push_back(Msg("alice", "bob", t));
  ASSERT_TRUE(store_.Write(rs));
  // All four share kNow, yet they come back unchanged and in the order they were written.
  EXPECT_EQ(Texts(Find({})), texts);

  // Each search, punctuation included, finds exactly one text; operator words such as NOT behave
  // as ordinary words, so "NOT delta" finds the text that contains them rather than excluding
  // delta.
  const struct {
    const char* search;
    size_t found;  // index into texts
  } cases[] = {
      {R"("quoted";)", 0}, {"it's", 0}, {"Robert');", 1}, {"messages_fts;", 1},
      {"NEAR(alpha", 2},   {"gamma*", 2}, {"NOT delta", 2}, {"100%", 3}, {"back\\slash", 3},
  };
  for (const auto& c : cases) {
    TArchiveQuery q;
    q.search = c.search;
    EXPECT_EQ(Texts(Find(q)), std::vector<std::string>{texts[c.found]}) << c.search;
  }
  // A search made only of punctuation finds nothing, and the count of 4 shows that no write or
  // search removed a row.
  TArchiveQuery only_punctuation;
  only_punctuation.search = "'; --";
  EXPECT_TRUE(Find(only_punctuation).empty());
  EXPECT_EQ(Count(), 4);
}

// Words are split on spaces and tabs, and each word is wrapped in double quotes with any quote
// inside doubled. For example, `"hi"` becomes `""hi""` and then `"""hi"""`. Blank input gives an
// empty query, and OR becomes a plain term.
TEST(ArchiveLiteralQuery, QuotesEveryWord) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"  \t ", ""},
      {"one", R"("one")"},
      {" one  two ", R"("one" "two")"},
      {R"(say "hi")", R"("say" """hi""")"},
      {"a OR b", R"("a" "OR" "b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(LiteralFtsQuery(c.in), c.out) << c.in;
}

// ---- the writer: batching, the bound, retention ---------------------------

class ArchiveWriter : public ::testing::Test {
 protected:
  // Each test builds its own writer, so it can change the options before construction.
  void SetUp() override { ASSERT_TRUE(dir_.Ok()); }

  TArchiveWriterOptions Options() {
    TArchiveWriterOptions o;
    o.path = dir_.File("KrvArchive.sqlite");
    return o;
  }
  // The writer keeps this callback, which captures the fixture; each test's writer is destroyed
  // before the fixture is.
  TArchiveWriter::TLogFn Log() {
    return [this](const std::string& line) { log_ += line + "\n"; };
  }
  int64_t Count() {
    TArchiveReader reader;
    return reader.Open(dir_.File("KrvArchive.sqlite")) ? reader.Count() : -1;
  }

  TArchiveTempDir dir_;
  std::string log_;
};

// The first Tick opens the archive, Add only queues, and nothing reaches the file until the next
// Tick writes all 500 at once.
TEST_F(ArchiveWriter, QueuedMessagesLandTogetherOnTheNextTick) {
  TArchiveWriter w(Options(), Log());
  w.Tick(kNow);
  ASSERT_TRUE(w.Opened()) << log_;
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(w.Add(Msg("alice", "bob", "n" + std::to_string(i))));
  EXPECT_EQ(Count(), 0);
  EXPECT_EQ(w.Queued(), 500u);
  w.Tick(kNow);
  EXPECT_EQ(Count(), 500);
  EXPECT_EQ(w.Queued(), 0u);
  EXPECT_EQ(w.Written(), 500u);
}

// No Tick has run before these Adds, so the queue fills before the archive is opened: the first
// five are accepted, the last three are refused and counted, and the drop count is logged on the
// next Tick.
TEST_F(ArchiveWriter, FullQueueDropsCountsAndLogs) {
  TArchiveWriterOptions o = Options();
  o.queue_capacity = 5;
  TArchiveWriter w(o, Log());
  int accepted = 0;
  for (int i = 0; i < 8; ++i) accepted += w.Add(Msg("alice", "bob", "x")) ? 1 : 0;
  EXPECT_EQ(accepted, 5);
  EXPECT_EQ(w.Dropped(), 3u);
  w.Tick(kNow);
  EXPECT_EQ(Count(), 5);
  EXPECT_NE(log_.find("3 messages not archived"), std::string::npos) << log_;
}

// The parent directory does not exist, so opening fails; Add still keeps only 10 of the 15
// records.
TEST_F(ArchiveWriter, UnopenableArchiveKeepsTheBoundAndRetriesEachMinute) {
  TArchiveWriterOptions o = Options();
  o.path = dir_.File("missing/dir/KrvArchive.sqlite");
  o.queue_capacity = 10;
  TArchiveWriter w(o, Log());
  w.Tick(kNow);
  EXPECT_FALSE(w.Opened());
  EXPECT_NE(log_.find("cannot open the archive"), std::string::npos) << log_;
  for (int i = 0; i < 15; ++i) w.Add(Msg("alice", "bob", "x"));
  EXPECT_EQ(w.Queued(), 10u);

  std::filesystem::create_directories(dir_.File("missing/dir"));
  w.Tick(kNow + 30);
  EXPECT_FALSE(w.Opened());  // not yet a minute since the last try
  // A full minute after the failed attempt, the writer retries, opens the file and writes the 10
  // queued records.
  w.Tick(kNow + 60);
  ASSERT_TRUE(w.Opened()) << log_;
  TArchiveReader reader;
  ASSERT_TRUE(reader.Open(o.path));
  EXPECT_EQ(reader.Count(), 10);
}

// The cutoff is kNow minus two days. The seven "old" rows are three days back and go, while "edge"
// lies an hour on the newer side of the cutoff and "new" a day back, so both stay.
TEST_F(ArchiveWriter, RetentionDeletesOnlyOldRowsInBatchesOncePerMinute) {
  TArchiveWriterOptions o = Options();
  o.retention_days = 2;
  o.retention_batch = 3;
  TArchiveWriter w(o, Log());
  const int64_t day = 86400;
  for (int i = 0; i < 7; ++i) w.Add(Msg("alice", "bob", "old", kNow - 3 * day - i));
  w.Add(Msg("alice", "bob", "edge", kNow - 2 * day + 3600));  // an hour inside the period
  w.Add(Msg("alice", "bob", "new", kNow - day));

  w.Tick(kNow);  // writes all nine, then the pass starts: 3 deleted
  // All nine rows are written, then the first batch of 3 is deleted, leaving 6.
  EXPECT_EQ(Count(), 6);
  w.Tick(kNow);  // 3 more
  w.Tick(kNow);  // the last old one; fewer than a batch ends the pass
  EXPECT_EQ(Count(), 2);
  // Expired adds up the whole pass: 3 + 3 + 1.
  EXPECT_EQ(w.Expired(), 7u);

  // A new old row waits for the next pass, a minute after the last began.
  w.Add(Msg("alice", "bob", "late", kNow - 5 * day));
  w.Tick(kNow + 30);
  EXPECT_EQ(Count(), 3);
  // A minute has now passed since the previous pass began, so a new one deletes "late"; one row is
  // fewer than a batch of 3, so the pass ends at once.
  w.Tick(kNow + 60);
  EXPECT_EQ(Count(), 2);

  TArchiveReader reader;
  ASSERT_TRUE(reader.Open(o.path));
  std::vector<TArchiveRecord> left;
  ASSERT_TRUE(reader.Find({}, left));
  EXPECT_EQ(Texts(left), (std::vector<std::string>{"edge", "new"}));
  // The text index forgot the deleted rows with them.
  TArchiveQuery q;
  // left still holds the two rows found above, so an empty result also shows that Find replaces
  // the vector's contents instead of appending to it.
  q.search = "old";
  ASSERT_TRUE(reader.Find(q, left));
  EXPECT_TRUE(left.empty());
}

// With default options, a row at time 1000 survives Ticks two minutes apart, which would have been
// due for a pass if retention were on.
TEST_F(ArchiveWriter, NoRetentionKeepsEverything) {
  TArchiveWriter w(Options(), Log());
  w.Add(Msg("alice", "bob", "ancient", 1000));
  for (int i = 0; i < 3; ++i) w.Tick(kNow + i * 120);
  EXPECT_EQ(Count(), 1);
}

// Records put back go before those that arrived since; when that exceeds the bound of 4, the
// newest ones are dropped and counted.
TEST(ArchiveQueue, PutBackKeepsOrderAndTheBound) {
  TArchiveQueue q(4);
  q.Push(Msg("a", "b", "1"));
  q.Push(Msg("a", "b", "2"));
  std::vector<TArchiveRecord> batch = q.TakeAll();
  q.Push(Msg("a", "b", "3"));
  q.Push(Msg("a", "b", "4"));
  q.Push(Msg("a", "b", "5"));
  q.PutBack(std::move(batch));  // 1 2 3 4 5 -> the newest one goes
  EXPECT_EQ(Texts(q.TakeAll()), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(q.Dropped(), 1u);
}

// Open fails both on a path with no file, with an error naming the problem, and on an existing
// file that is not a database.
TEST_F(ArchiveStore, ReaderRefusesMissingAndForeignFiles) {
  TArchiveReader reader;
  EXPECT_FALSE(reader.Open(dir_.File("none.sqlite")));
  EXPECT_NE(reader.Error().find("no archive database"), std::string::npos) << reader.Error();
  {
    FILE* f = std::fopen(dir_.File("text.sqlite").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("just some text, no database\n", f);
    std::fclose(f);
  }
  EXPECT_FALSE(reader.Open(dir_.File("text.sqlite")));
}

}  // namespace
}  // namespace korvel::archive
