// The administrator's broadcast through the switchboard of an in-process
// server: kind 2 reaches logged-in accounts only; kind 1 is also stored for
// every other account of the user base, with or without a stored contact
// list, up to the 50-entry limit. System messages are never blocked and
// need no capability.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "core/u_bex_framer.h"
#include "core/u_ini_file.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_utils.h"
#include "server/contacts/u_offline_msgs.h"
#include "server/u_switchboard.h"
#include "server/u_tarvo_base.h"
#include "server/contacts/u_tarvo_cl.h"
#include "server/u_tarvo_server.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Prepare stores every account with a hash of this password, and LogIn derives its proof from the
// same value, so any prepared account can log in.
constexpr char kPassword[] = "pw";

// Binding to port 0 lets the system pick an unused port; the acceptor closes on return, leaving
// the number for the server to bind.
uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// One received BEX with its data copied into an owned string, so it can wait in the inbox after
// Feed returns.
struct TBex {
  uint16_t type = 0;
  uint16_t subtype = 0;
  uint32_t request_id = 0;
  std::string data;
};

// The value of a wTLD of data, if present.
std::optional<std::string> Field(std::string_view data, uint32_t type) {
  TWtldCursor cur(data);
  TWtldItem item;
  std::optional<std::string> found;
  while (cur.Next(item)) {
    // The loop runs to the end, so when a type repeats the last value wins; an absent type gives
    // nullopt, not an empty string.
    if (item.type == type) found = std::string(item.value);
  }
  return found;
}

// A client in the test's own thread: it writes with blocking calls (the
// requests are small) and runs the server's io_context while it waits.
class TLocalClient {
 public:
  // The connect is blocking and uses the client's own io_context, which is never run; only the
  // server's io_context is driven, from Next.
  TLocalClient(asio::io_context& server_io, uint16_t port) : server_io_(server_io), socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }

  void Send(uint16_t type, uint16_t subtype, std::string_view data) {
    // Each request gets the next id, starting at 1, and the framed bytes are written in full
    // before WriteCompleted is called.
    framer_.Queue(type, subtype, true, ++request_id_, data);
    const std::string_view bytes = framer_.TakeWrite();
    asio::write(socket_, asio::buffer(bytes));
    framer_.WriteCompleted();
  }

  // Runs the server until the next BEX arrives.
  std::optional<TBex> Next() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (inbox_.empty() && std::chrono::steady_clock::now() < deadline) {
      // Client and server share this thread, so the server only makes progress in these 2 ms
      // slices; without them no reply could arrive.
      server_io_.run_for(std::chrono::milliseconds(2));
      asio::error_code ec;
      // available() reports buffered bytes without blocking, so read_some below never waits on an
      // empty socket; an error here just retries until the deadline.
      const size_t n = socket_.available(ec);
      if (ec || n == 0) continue;
      std::string buf(n, '\0');
      const size_t got = socket_.read_some(asio::buffer(buf), ec);
      if (ec) return std::nullopt;
      // One read may hold several BEXs; each whole frame the framer yields is appended to the
      // inbox in order.
      framer_.Feed(buf.data(), got, [&](const TBexView& v) {
        inbox_.push_back({v.type, v.subtype, v.request_id, std::string(v.data)});
        return TBexOutcome::Continue();
      });
    }
    // Empty here means the five-second deadline passed with nothing received.
    if (inbox_.empty()) return std::nullopt;
    TBex b = std::move(inbox_.front());
    inbox_.erase(inbox_.begin());
    return b;
  }

  // The next BEX of that kind; others are skipped.
  std::optional<TBex> Await(uint16_t type, uint16_t subtype) {
    // Bounded at 1000 BEXs so a stream of other kinds cannot loop forever; a timeout ends the wait
    // at once with nullopt.
    for (int i = 0; i < 1000; ++i) {
      std::optional<TBex> b = Next();
      if (!b || (b->type == type && b->subtype == subtype)) return b;
    }
    return std::nullopt;
  }

  bool LogIn(const std::string& account) {
    Send(kBexCommon, kCommonHello, MakeWtld(0x0001, account));
    std::optional<TBex> hello = Await(kBexCommon, kCommonHelloReply);
    if (!hello) return false;
    // The hello reply carries the login key in field 2; an absent key is taken as empty.
    const std::string key = Field(hello->data, 0x0002).value_or("");
    std::string login = MakeWtld(0x0001, account);
    // The proof is the MD5 of the stored password hash followed by the server's key, so only a
    // digest is sent.
    AppendWtld(login, 0x0002, Md5(PasswordHash(account, kPassword) + key));
    Send(kBexCommon, kCommonLogin, login);
    std::optional<TBex> reply = Await(kBexCommon, kCommonLoginReply);
    // A reply without field 1 counts as success; no reply at all counts as failure.
    return reply && !Field(reply->data, 0x0001);
  }

  // Everything the server sent until it answered a ping.
  std::vector<TBex> Drain() {
    // Only BEXs ahead of the pong are collected; the pong itself is dropped, and a timeout ends
    // the list early.
    Send(kBexCommon, kCommonPing, {});
    std::vector<TBex> got;
    for (int i = 0; i < 1000; ++i) {
      std::optional<TBex> b = Next();
      if (!b || (b->type == kBexCommon && b->subtype == kCommonPong)) break;
      got.push_back(*b);
    }
    return got;
  }

 private:
  asio::io_context& server_io_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  TBexFramer framer_{kClientSideRules};
  std::vector<TBex> inbox_;
  uint32_t request_id_ = 0;
};

class BroadcastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, giving each run its own directory.
    std::string tmpl = (fs::temp_directory_path() / "korvel-bcast-XXXXXX").string();
    dir_ = std::string(mkdtemp(tmpl.data())) + "/";
    fs::copy_file(KORVEL_REAL_BASE, dir_ + "KrvBase32.so");
    fs::create_directory(dir_ + "TarvoDB");
    TIniFile ini;
    ini.WriteString("Server", "BindAddress", "127.0.0.1");
    // The browser ports stay off: parallel tests would fight over 7080.
    ini.WriteString("Server", "PortWeb", "0");
    ini.WriteString("Server", "PortWebSSL", "0");
    ini.WriteString("Server", "StartAdmin", "0");
    // port_ is chosen by FreePort when the fixture is built, before SetUp, and the test later
    // checks the server bound exactly that port.
    ini.WriteString("Server", "PortMain", std::to_string(port_));
    ASSERT_TRUE(ini.Save(dir_ + "KorvelSrv.ini"));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Accounts: "online" (will log in, no capabilities, ignores "#"),
  // "offline" (has logged in before), "nolist" (never logged in) and
  // "full" (50 messages stored already).
  void Prepare() {
    // The base is opened, filled and destroyed here, before any server starts, so the server finds
    // these accounts in dir_.
    TTarvoBase base(dir_ + "KrvBase32.so");
    ASSERT_TRUE(base.Bound());
    base.LoadBase(dir_ + "TarvoDB");
    const TServerParams params = DefaultServerParams();
    for (const char* name : {"online", "offline", "nolist", "full"}) {
      TTarvoUser user;
      user.AccountName = TWideStr::FromUtf8(name);
      user.PasswordHash = TWideStr::FromUtf8(Base64Encode(PasswordHash(name, kPassword)));
      ASSERT_EQ(base.AddAccount(user), 0);
      // "nolist" gets an account but no stored contact list, so the broadcast must reach accounts
      // without one.
      if (std::string(name) == "nolist") continue;
      TTarvoCL list(params);
      // Each list holds the sender "#" with the ignore privacy, so delivery shows that system
      // messages pass a block.
      list.AddContactIfMissing(TNewContact{.account = "#", .name = "admin", .privacy = kPrivacyIgnore});
      TTarvoUserCL cl;
      cl.AccountName = TWideStr::FromUtf8(name);
      cl.CLData = TWideStr::FromBytes(list.Serialize());
      ASSERT_EQ(base.UpdateContactList(name, cl), 0);
    }
    TTarvoOfflineMsgs full;
    full.AccountName = TWideStr::FromUtf8("full");
    TCommonMsg m;
    m.Sender = "someone";
    m.MsgId = 1;
    m.MsgType = 1;
    m.Data = "old";
    // Filling the queue to kMaxOfflineMsgs makes "full" the account whose queue must stay
    // unchanged.
    for (uint32_t i = 0; i < kMaxOfflineMsgs; ++i) ASSERT_TRUE(AppendOfflineMessage(full, m, NowUtc()));
    ASSERT_EQ(base.UpdateOfflineMessages("full", full), 0);
  }

  // The stored messages of each account, decoded.
  std::vector<TStoredMessage> Stored(TTarvoBase& base, const std::string& account) {
    TTarvoOfflineMsgs rec;
    std::vector<TStoredMessage> out;
    // A failed lookup, as for an account with nothing stored, gives an empty list.
    if (base.GetOfflineMessages(account, rec) != 0) return out;
    const std::string blob = rec.Data.ToBytes();
    // MsgCount tells how many entries the blob holds; one that fails to decode fails the
    // expectation and is skipped.
    ForEachStoredEntry(blob, rec.MsgCount, [&](std::string_view f) {
      std::optional<TStoredMessage> m = ReadStoredEntry(f);
      EXPECT_TRUE(m);
      if (m) out.push_back(*m);
    });
    return out;
  }

  // A system message of class 1 from "#"; kind decides whether accounts that are not logged in get
  // it stored.
  static TCommonMsg Broadcast(uint16_t kind, std::string text) {
    TCommonMsg m;
    m.Sender = "#";
    m.MsgId = 1;
    m.MsgType = 1;
    m.Data = std::move(text);
    m.SystemMsg = true;
    m.SystemMsgClass = 1;
    m.Kind = kind;
    return m;
  }

  asio::io_context io_;
  std::string dir_;
  uint16_t port_ = FreePort();
};

TEST_F(BroadcastTest, KindTwoReachesTheLoggedInKindOneIsAlsoStored) {
  ASSERT_NO_FATAL_FAILURE(Prepare());
  {
    TTarvoServer server(io_, dir_);
    ASSERT_EQ(server.PlainPort(), port_);
    TLocalClient online(io_, port_);
    ASSERT_TRUE(online.LogIn("online"));

    // Kind 2 goes first, so the order of got is checked as well.
    server.Switchboard().BroadcastMessage(Broadcast(2, "logged-in only"));
    server.Switchboard().BroadcastMessage(Broadcast(1, "everybody"));
    std::vector<TBex> got = online.Drain();
    ASSERT_EQ(got.size(), 2u) << "no capability needed, never blocked";
    for (const TBex& b : got) {
      EXPECT_EQ(Field(b.data, 0x0001), "#");
      EXPECT_EQ(Field(b.data, 0x0002), DWordToBytes(1));
      EXPECT_EQ(Field(b.data, 0x0003), DWordToBytes(1));
      // Field 9 must be present but empty, unlike field 5, which must be absent.
      EXPECT_EQ(Field(b.data, 0x0009), "");
      EXPECT_EQ(Field(b.data, 0x000A), ByteToBytes(1));
      EXPECT_FALSE(Field(b.data, 0x0005)) << "never asks for an acknowledgement";
    }
    EXPECT_EQ(Field(got[0].data, 0x0004), "logged-in only");
    EXPECT_EQ(Field(got[1].data, 0x0004), "everybody");
  }

  TTarvoBase base(dir_ + "KrvBase32.so");
  ASSERT_TRUE(base.Bound());
  base.LoadBase(dir_ + "TarvoDB");
  EXPECT_TRUE(Stored(base, "online").empty()) << "delivered, not stored";
  for (const char* account : {"offline", "nolist"}) {
    SCOPED_TRACE(account);
    std::vector<TStoredMessage> s = Stored(base, account);
    ASSERT_EQ(s.size(), 1u) << "kind 2 is not stored; kind 1 is, contact list or not";
    EXPECT_EQ(s[0].Sender, "#");
    EXPECT_EQ(s[0].Data, "everybody");
    EXPECT_TRUE(s[0].SystemMsg);
    EXPECT_EQ(s[0].SystemMsgClass, 1);
    EXPECT_TRUE(s[0].StoredMark);
  }
  std::vector<TStoredMessage> full = Stored(base, "full");
  ASSERT_EQ(full.size(), kMaxOfflineMsgs);
  // The last entry is still an old one, so the broadcast was not appended to the full queue.
  EXPECT_EQ(full.back().Data, "old") << "a full queue stays as it was";
}

}  // namespace
}  // namespace korvel
