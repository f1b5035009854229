/*
 * Tests THttpHeadReader, which is fed an HTTP/1.x request head in chunks of any size and answers
 * kNeedMore, kDone, kTooLarge or kBad; it also exposes the parsed THttpRequest and how many bytes
 * of the latest Feed it took. The cases cover a whole head, a head split at every byte, the size
 * limit, malformed input, keep-alive and body flags, repeated headers, and two pipelined requests
 * read with Reset between them. HttpHasToken, the comma-list token search used on header values,
 * is tested last.
 */
#include "core/u_http_head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace korvel {

// Lets gtest print a TState by name in failure messages. The array is indexed by the enum's value,
// so its order must follow the enum: kNeedMore, kDone, kTooLarge, kBad.
void PrintTo(THttpHeadReader::TState s, std::ostream* os) {
  static const char* const kNames[] = {"kNeedMore", "kDone", "kTooLarge", "kBad"};
  *os << kNames[static_cast<int>(s)];
}

namespace {

using TState = THttpHeadReader::TState;
using THeaders = std::vector<std::pair<std::string, std::string>>;

// A browser-style upgrade head with ten header lines and a closing blank line. The key value
// carries extra spaces on both sides so the tests can check that values are trimmed.
const std::string kUpgrade =
    "GET /chat?x=1 HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "Connection: keep-alive, Upgrade\r\n"
    "Pragma: no-cache\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0 Safari/537.36\r\n"
    "Upgrade: websocket\r\n"
    "Origin: http://127.0.0.1:8080\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Sec-WebSocket-Key:   dGhlIHNhbXBsZSBub25jZQ==  \r\n"
    "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
    "\r\n";

// Shared check of the parsed kUpgrade head. Header names come back lower-cased and in arrival
// order, and values are trimmed. Header() matches only the lower-case spelling, so "Host" finds
// nothing.
void ExpectUpgrade(const THttpRequest& r) {
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/chat?x=1");
  EXPECT_EQ(r.http_major, 1);
  EXPECT_EQ(r.http_minor, 1);
  ASSERT_EQ(r.headers.size(), 10u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"host", "127.0.0.1:8080"}));
  EXPECT_EQ(r.headers[9].first, "sec-websocket-extensions");
  ASSERT_NE(r.Header("sec-websocket-key"), nullptr);
  // The spaces around the key in kUpgrade are gone.
  EXPECT_EQ(*r.Header("sec-websocket-key"), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(*r.Header("user-agent"), "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0.0.0 Safari/537.36");
  EXPECT_EQ(r.Header("Host"), nullptr);  // names are looked up lower-case
  EXPECT_TRUE(HttpHasToken(*r.Header("connection"), "upgrade"));
  EXPECT_TRUE(r.upgrade);
  EXPECT_TRUE(r.keep_alive);
  EXPECT_FALSE(r.has_body);
}

TEST(HttpHeadTest, BrowserUpgradeAndTheBytesAfterIt) {
  // Eleven bytes that follow the head in the same read. The reader must leave them for the caller.
  const std::string frames("\x82\x85\x01\x02\x03\x04hello", 11);
  THttpHeadReader reader;
  const std::string bytes = kUpgrade + frames;
  ASSERT_EQ(reader.Feed(bytes.data(), bytes.size()), TState::kDone);
  // Consumed counts only up to the blank line that ends the head, so bytes.size() minus this is
  // where the following bytes start.
  EXPECT_EQ(reader.Consumed(), kUpgrade.size());
  ExpectUpgrade(reader.Request());
  // Done stays done, and takes nothing.
  EXPECT_EQ(reader.Feed(frames.data(), frames.size()), TState::kDone);
  // Once done, a Feed takes zero bytes, so everything passed after the head goes back to the
  // caller untouched.
  EXPECT_EQ(reader.Consumed(), 0u);
}

// Every split point from 1 to size-1 must give kNeedMore and then kDone, with the same parse as a
// single read.
TEST(HttpHeadTest, HeadSplitAtEveryByte) {
  const std::string bytes = kUpgrade + "NEXT";
  for (size_t cut = 1; cut < kUpgrade.size(); ++cut) {
    SCOPED_TRACE(cut);
    THttpHeadReader reader;
    ASSERT_EQ(reader.Feed(bytes.data(), cut), TState::kNeedMore);
    // While the head is unfinished, the whole piece is taken.
    EXPECT_EQ(reader.Consumed(), cut);
    ASSERT_EQ(reader.Feed(bytes.data() + cut, bytes.size() - cut), TState::kDone);
    // Consumed reflects only the current call. For example, with cut = 10 the second call reports
    // kUpgrade.size() - 10 and leaves "NEXT" unread.
    EXPECT_EQ(reader.Consumed(), kUpgrade.size() - cut);
    ExpectUpgrade(reader.Request());
  }
  THttpHeadReader reader;
  size_t i = 0;
  while (reader.Feed(&bytes[i], 1) == TState::kNeedMore) ++i;
  // The loop stops at the call that feeds the final '\n' of the head. i is that byte's index, so i
  // + 1 is the head size, and that call took exactly one byte.
  EXPECT_EQ(i + 1, kUpgrade.size());
  EXPECT_EQ(reader.Consumed(), 1u);
  ExpectUpgrade(reader.Request());
}

// A head of exactly size bytes.
std::string HeadOf(size_t size) {
  // The start is 23 bytes, and the two CRLFs add 4, so the padding is size - 27. For example,
  // HeadOf(100) holds 73 'p's. size must be at least 27 or the subtraction wraps.
  const std::string start = "GET / HTTP/1.1\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

// max_head is inclusive: a head of exactly max_head bytes is accepted, and one byte more is
// kTooLarge.
TEST(HttpHeadTest, HeadLimit) {
  struct TCase {
    size_t max_head, head_size;
    TState want;
  };
  const TCase cases[] = {
      {8192, 8192, TState::kDone}, {8192, 8193, TState::kTooLarge}, {100, 100, TState::kDone},
      {100, 101, TState::kTooLarge}, {100, 5000, TState::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_head << " / " << c.head_size);
    const std::string head = HeadOf(c.head_size);
    // The trailing bytes show that only the head itself counts toward the limit, not what follows
    // it in the same read.
    const std::string bytes = head + "after";
    THttpHeadReader whole(c.max_head);
    EXPECT_EQ(whole.Feed(bytes.data(), bytes.size()), c.want);
    if (c.want == TState::kDone) {
      EXPECT_EQ(whole.Consumed(), head.size());
    }
    // The limit counts every read of the head, not just the last.
    THttpHeadReader pieces(c.max_head);
    TState s = TState::kNeedMore;
    // Feeds 7-byte pieces until the reader leaves kNeedMore. The last piece may be shorter.
    for (size_t at = 0; at < bytes.size() && s == TState::kNeedMore; at += 7) {
      s = pieces.Feed(bytes.data() + at, std::min<size_t>(7, bytes.size() - at));
    }
    EXPECT_EQ(s, c.want);
  }
  // The default is 8192.
  const std::string big = HeadOf(8193);
  // A default-constructed reader uses the 8192 limit shown in the first cases.
  EXPECT_EQ(THttpHeadReader().Feed(big.data(), big.size()), TState::kTooLarge);
}

// Each input must be refused as kBad in a single Feed.
TEST(HttpHeadTest, BadHeads) {
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\n\r\n",                              // a response
      "GET /\r\n\r\n",                                        // HTTP/0.9
      "GET / HTTP/2.0\r\n\r\n",                               // not 1.x
      "GET / HTTP/0.9\r\n\r\n",                               //
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",              // a broken header
      "GET / HTTP/1.1\r\nContent-Length: ten\r\n\r\n",        //
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "BREW /pot HTTP/1.1\r\n\r\n",                           // no such method
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // a TLS hello
      std::string("\x82\x80\0\0\0\0", 6),                     // a WebSocket frame
  };
  for (const auto& bytes : cases) {
    THttpHeadReader reader;
    EXPECT_EQ(reader.Feed(bytes.data(), bytes.size()), TState::kBad) << bytes;
    // A bad reader stays bad: even a valid head fed next is refused.
    EXPECT_EQ(reader.Feed("GET / HTTP/1.1\r\n\r\n", 18), TState::kBad);  // stays bad
  }
}

// Without a Connection header, HTTP/1.0 closes and HTTP/1.1 keeps the connection alive. An Upgrade
// header alone sets upgrade. has_body needs a nonzero Content-Length or a Transfer-Encoding
// header.
TEST(HttpHeadTest, KeepAliveUpgradeAndBody) {
  struct TCase {
    const char* head;
    bool keep_alive, upgrade, has_body;
  };
  const TCase cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", false, false, false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false, false},
      {"GET / HTTP/1.1\r\n\r\n", true, false, false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, false, false},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", true, true, false},  // without Connection: upgrade
      {"POST /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, false, false},
      {"POST /x HTTP/1.1\r\nContent-Length: 12\r\n\r\n", true, false, true},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, false, true},
  };
  for (const auto& c : cases) {
    THttpHeadReader reader;
    ASSERT_EQ(reader.Feed(c.head, strlen(c.head)), TState::kDone) << c.head;
    const THttpRequest& r = reader.Request();
    EXPECT_EQ(r.keep_alive, c.keep_alive) << c.head;
    EXPECT_EQ(r.upgrade, c.upgrade) << c.head;
    EXPECT_EQ(r.has_body, c.has_body) << c.head;
  }
}

// Duplicate names are kept in order and HeaderCount counts them. Header() returns the first match.
// Spaces and tabs around values are stripped, and an empty value is kept.
TEST(HttpHeadTest, RepeatedHeadersKeepTheirOrder) {
  const std::string head =
      "GET / HTTP/1.1\r\nCookie: a=1\r\nX-Y:\t two \r\nCOOKIE:b=2\r\nX-Empty:\r\n\r\n";
  THttpHeadReader reader;
  ASSERT_EQ(reader.Feed(head.data(), head.size()), TState::kDone);
  const THttpRequest& r = reader.Request();
  EXPECT_EQ(r.headers, (THeaders{{"cookie", "a=1"}, {"x-y", "two"}, {"cookie", "b=2"}, {"x-empty", ""}}));
  EXPECT_EQ(r.HeaderCount("cookie"), 2u);
  EXPECT_EQ(r.HeaderCount("x-none"), 0u);
  EXPECT_EQ(*r.Header("cookie"), "a=1");
}

TEST(HttpHeadTest, ResetReadsAPipelinedRequest) {
  const std::string first = "GET /a HTTP/1.1\r\nHost: x\r\nX-Only-First: 1\r\n\r\n";
  const std::string second = "HEAD /b HTTP/1.0\r\nHost: y\r\n\r\n";
  const std::string bytes = first + second;
  THttpHeadReader reader;
  ASSERT_EQ(reader.Feed(bytes.data(), bytes.size()), TState::kDone);
  // The reader stops at the end of the first head. The second request is still in bytes at offset
  // first.size().
  ASSERT_EQ(reader.Consumed(), first.size());
  EXPECT_EQ(reader.Request().target, "/a");
  // Reset drops the first request's headers: X-Only-First must not appear in the second request.
  reader.Reset();
  ASSERT_EQ(reader.Feed(bytes.data() + first.size(), second.size()), TState::kDone);
  const THttpRequest& r = reader.Request();
  EXPECT_EQ(r.method, "HEAD");
  EXPECT_EQ(r.target, "/b");
  EXPECT_EQ(r.http_minor, 0);
  EXPECT_EQ(r.headers, (THeaders{{"host", "y"}}));
  EXPECT_FALSE(r.keep_alive);
  // Reset also clears a refused head, and the limit starts over.
  THttpHeadReader small(40);
  const std::string big = HeadOf(41);
  ASSERT_EQ(small.Feed(big.data(), big.size()), TState::kTooLarge);
  small.Reset();
  const std::string fits = HeadOf(40);
  ASSERT_EQ(small.Feed(fits.data(), 30), TState::kNeedMore);
  EXPECT_EQ(small.Feed(fits.data() + 30, 10), TState::kDone);
}

// Values are comma lists. Tokens are trimmed of spaces and tabs and compared whole and without
// regard to case. Empty elements are skipped, and "websocket/13" is one token, not "websocket".
TEST(HttpHeadTest, HasToken) {
  struct TCase {
    const char* value;
    const char* token;
    bool want;
  };
  const TCase cases[] = {
      {"Upgrade", "upgrade", true},          {"keep-alive, Upgrade", "upgrade", true},
      {" keep-alive ,\tUPGRADE\t", "upgrade", true}, {"keep-alive", "upgrade", false},
      {"upgraded", "upgrade", false},        {"", "upgrade", false},
      {"a,,b", "b", true},                   {"websocket/13", "websocket", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpHasToken(c.value, c.token), c.want) << c.value << " / " << c.token;
}

}  // namespace
}  // namespace korvel
