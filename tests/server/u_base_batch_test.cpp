// TBaseBatch against recording stand-ins for the two batch exports and a
// hand-run queue for the event loop: what reaches the library when, and
// when each outcome is told.
#include "server/u_base_batch.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/u_wide_str.h"

namespace korvel {
namespace {

// What the stand-ins were handed, call by call.
std::vector<std::vector<std::string>> g_add_calls;
std::vector<std::vector<std::string>> g_store_calls;

void RecordAdds(const TTarvoUser* users, uint32_t count, uint16_t* results) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    names.push_back(users[i].AccountName.ToUtf8());
    results[i] = static_cast<uint16_t>(i);  // distinct, so a mix-up shows
  }
  g_add_calls.push_back(names);
}

void RecordStores(const KrvOfflineEntry* entries, uint32_t count, uint32_t max_msgs,
                  uint16_t* results, uint32_t* counts) {
  std::vector<std::string> seen;
  for (uint32_t i = 0; i < count; ++i) {
    seen.push_back(Utf16ToUtf8(std::u16string_view(entries[i].account)) + ":" +
                   std::string(entries[i].entry, entries[i].entry_len));
    results[i] = 0;
    counts[i] = max_msgs + i;
  }
  g_store_calls.push_back(seen);
}

class BaseBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_add_calls.clear();
    g_store_calls.clear();
    batch_.SetPost([this](std::function<void()> fn) { loop_.push_back(std::move(fn)); });
  }
  // Runs the loop's queue to its end, as the event loop would.
  void RunLoop() {
    while (!loop_.empty()) {
      auto fn = std::move(loop_.front());
      loop_.pop_front();
      fn();
    }
  }
  static TTarvoUser User(const char* name) {
    TTarvoUser u;
    u.AccountName = TWideStr::FromUtf8(name);
    return u;
  }

  std::deque<std::function<void()>> loop_;
  TBaseBatch batch_{&RecordAdds, &RecordStores};
  std::vector<std::string> told_;
};

TEST_F(BaseBatchTest, ATurnsRecordsGoTogetherAndEachIsToldItsOwnOutcomeAfterwards) {
  for (const char* n : {"a", "b", "c"}) {
    batch_.QueueAccount(User(n), [this, n](uint16_t res) {
      told_.push_back(std::string(n) + "=" + std::to_string(res));
    });
  }
  batch_.QueueMessage("x", "m1", 50, [this](uint16_t res, uint32_t count) {
    told_.push_back("x:" + std::to_string(res) + "/" + std::to_string(count));
  });
  batch_.QueueMessage("y", "m2", 50, nullptr);  // no one to tell
  EXPECT_TRUE(g_add_calls.empty()) << "nothing before the end of the turn";
  EXPECT_EQ(loop_.size(), 1u) << "one flush for the turn";
  RunLoop();
  ASSERT_EQ(g_add_calls.size(), 1u);
  EXPECT_EQ(g_add_calls[0], (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(g_store_calls.size(), 1u);
  EXPECT_EQ(g_store_calls[0], (std::vector<std::string>{"x:m1", "y:m2"}));
  EXPECT_EQ(told_, (std::vector<std::string>{"a=0", "b=1", "c=2", "x:0/50"}));
  EXPECT_TRUE(batch_.empty());
}

TEST_F(BaseBatchTest, AFlushFromElsewhereHandsOverAtOnceButTellsOnlyThroughTheLoop) {
  batch_.QueueAccount(User("a"), [this](uint16_t) { told_.push_back("a"); });
  batch_.Flush();  // another library call needs the queue written first
  EXPECT_EQ(g_add_calls.size(), 1u);
  EXPECT_TRUE(told_.empty()) << "never inside the call that flushed";
  batch_.QueueAccount(User("b"), [this](uint16_t) { told_.push_back("b"); });
  RunLoop();
  EXPECT_EQ(g_add_calls.size(), 2u);
  EXPECT_EQ(told_, (std::vector<std::string>{"a", "b"}));
}

TEST_F(BaseBatchTest, AFullBatchOrAnotherCapIsWrittenBeforeMore) {
  for (size_t i = 0; i < TBaseBatch::kMaxRecords + 1; ++i) {
    batch_.QueueMessage("r", std::to_string(i), 50, nullptr);
  }
  ASSERT_EQ(g_store_calls.size(), 1u);
  EXPECT_EQ(g_store_calls[0].size(), TBaseBatch::kMaxRecords);
  // Entries of one call share one cap: a different one starts a new call.
  batch_.QueueMessage("r", "other-cap", 10, nullptr);
  EXPECT_EQ(g_store_calls.size(), 2u);
  EXPECT_EQ(g_store_calls[1], (std::vector<std::string>{"r:" + std::to_string(TBaseBatch::kMaxRecords)}));
  RunLoop();
  ASSERT_EQ(g_store_calls.size(), 3u);
  EXPECT_EQ(g_store_calls[2], (std::vector<std::string>{"r:other-cap"}));
}

TEST_F(BaseBatchTest, DetachedItStillWritesButTellsNoOne) {
  batch_.QueueAccount(User("a"), [this](uint16_t) { told_.push_back("a"); });
  batch_.Detach();
  batch_.Flush();
  EXPECT_EQ(g_add_calls.size(), 1u);
  RunLoop();  // only the turn's own flush, now with nothing in it
  EXPECT_TRUE(told_.empty());
  EXPECT_EQ(g_add_calls.size(), 1u);
}

}  // namespace
}  // namespace korvel
