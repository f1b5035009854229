// The transport bridge in process: a logging transport library loaded by the
// host's own classes, server requests fed in, events called directly, and the
// messages the bridge sends captured.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/u_file_utils.h"
#include "core/u_ini_file.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "exthost/u_ext_dll.h"
#include "exthost/u_ext_image.h"
#include "exthost/u_ext_transport.h"
#include "ext_test_support.h"

namespace korvel::exthost {
namespace {

namespace fs = std::filesystem;
using exthost_test::Field;
using exthost_test::FieldTypes;

// Message type set on every request fed in and expected on every message the bridge sends. Each
// test compares against this constant.
constexpr uint16_t kTp = 0x1001;
// The test library is loaded through library_ first. SetUp then reopens the same path with
// RTLD_NOLOAD to reach its log function.
const std::string kLib = std::string(KORVEL_EXT_LIBS_DIR) + "/test_tp_bridge.so";
// The test library's identifier: bytes 0x10 .. 0x1F.
const std::string kUuidHex = "101112131415161718191A1B1C1D1E1F";

// One captured send call of the bridge, filled by the lambda given to transport_. The flush flag
// and request id are checked per event.
struct TSent {
  uint16_t type = 0;
  uint16_t subtype = 0;
  bool flush = false;
  uint32_t request_id = 0;
  std::string data;
};

// W builds one wTLD of the given type. Id builds wTLD 1 holding a 32-bit instance id, which leads
// every request fed in and every message expected back.
std::string W(uint32_t type, std::string_view value) { return MakeWtld(type, value); }
std::string Id(uint32_t id) { return W(1, DWordToBytes(id)); }

// A KrvStr that frees itself.
struct TStr {
  // The view is copied into a std::string first because KrvExtStrFromLatin1 takes a
  // null-terminated pointer and a string_view need not be terminated. Copying is deleted so that
  // only one object frees each string.
  explicit TStr(std::string_view ascii) : s(KrvExtStrFromLatin1(std::string(ascii).c_str())) {}
  ~TStr() { KrvExtStrFree(s); }
  TStr(const TStr&) = delete;
  TStr& operator=(const TStr&) = delete;
  KrvStr s;
};

// A picture of the given size: a colour gradient, with alpha when asked.
std::string Picture(int w, int h, int channels) {
  // Pixels are stored row by row, with 3 or 4 bytes each. Values wrap through the cast, e.g. x =
  // 200 gives a red byte of 400 mod 256 = 144. EXPECT rather than ASSERT is used because ASSERT
  // cannot return a value from a non-void function.
  TBitmap b;
  b.width = w;
  b.height = h;
  b.channels = channels;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      b.pixels.push_back(static_cast<uint8_t>(x * 2));
      b.pixels.push_back(static_cast<uint8_t>(y * 3));
      b.pixels.push_back(128);
      if (channels == 4) b.pixels.push_back(static_cast<uint8_t>(x + y));
    }
  }
  std::string png;
  EXPECT_TRUE(EncodePng(b, png));
  return png;
}

// Each test gets a fresh load of the library, a new temporary base directory and one open instance
// with id 1.
class TransportBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // LoadLibrary must run before dlopen: with RTLD_NOLOAD, dlopen returns a handle only for a
    // library already in the process. The extra reference it takes is dropped by dlclose in
    // TearDown.
    ASSERT_TRUE(library_.LoadLibrary(kLib));
    handle_ = dlopen(kLib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle_, nullptr);
    // Request returns the text of this function right after each feed, and the expected strings
    // hold only the lines of that one request. The returned C string is turned into a std::string
    // at once.
    take_log_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "TestTpTakeLog"));
    ASSERT_NE(take_log_, nullptr);
    // mkdtemp rewrites the XXXXXX in place, so afterwards pattern holds the created directory,
    // which becomes the server's base directory for the Avatars tree.
    char pattern[] = "/tmp/korvel_tp_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    server_.base_dir = base_;
    // ConvertedPicturesAreAnnounced later lowers this limit to 10 bytes so a converted picture
    // counts as absent.
    server_.max_avatar_size = 65536;
    TOptionListCopy options;
    // ToC hands the library the callback table that routes its events into transport_. Every
    // Id(id_) in the tests depends on this first instance getting id 1.
    id_ = library_.OpenInstance(TMoreInfoCopy{}, transport_.ToC(), options);
    ASSERT_EQ(id_, 1u);
  }
  // handle_ and base_ are checked because a failed ASSERT in SetUp can stop before either is set.
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
    if (!base_.empty()) fs::remove_all(base_);
  }

  // Feeds one request and gives what the library was called with.
  std::string Request(uint16_t subtype, uint32_t request_id, const std::string& data) {
    TBexView bex;
    bex.type = kTp;
    bex.subtype = subtype;
    bex.request_id = request_id;
    bex.data = data;
    transport_.OnServerMessage(bex);
    return take_log_();
  }
  // The one message sent since the last call.
  TSent Take() {
    // Exactly one message is expected. With none, a default TSent is returned so the caller's
    // checks fail instead of reading an empty vector. Clearing makes the next Take see only newer
    // sends.
    EXPECT_EQ(sent_.size(), 1u);
    TSent s = sent_.empty() ? TSent{} : sent_.back();
    sent_.clear();
    return s;
  }
  // Calls StoreAvatar as the library would. Each unit of res.Key is narrowed to char, which is
  // enough for ASCII keys such as "ABC1". KrvExtAvatarResFree must come after the key has been
  // read.
  std::string StoreAvatar(const std::string& key, std::string_view bytes, uint16_t& result) {
    TStr k(key);
    TExtAvatarData data{reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), k.s};
    TExtAvatarRes res{};
    transport_.StoreAvatar(id_, &data, &res);
    result = res.Result;
    std::string stored;
    for (uint32_t i = 0; i < KrvExtStrLen(res.Key); ++i) stored += static_cast<char>(res.Key[i]);
    KrvExtAvatarResFree(&res);
    return stored;
  }
  std::string IndexName(const std::string& key) {
    TIniFile ini;
    if (ini.Load(base_ + "/Avatars/" + kUuidHex + "/" + key + ".ini") != TIniLoad::kLoaded) return "<none>";
    return ini.ReadString("Avatar", "png", "<unset>");
  }

  // library_ and server_ are declared before transport_, which takes them by reference. Members
  // are initialised in declaration order, so they exist when transport_ is built.
  TExtDLL library_;
  TSrvParams server_;
  std::vector<TSent> sent_;
  // The lambda captures this and appends to sent_, which is declared above, so every send lands in
  // sent_ for Take to inspect.
  TExtTransport transport_{library_, server_,
                           [this](uint16_t type, uint16_t subtype, bool flush, uint32_t rid, std::string_view d) {
                             sent_.push_back({type, subtype, flush, rid, std::string(d)});
                           }};
  void* handle_ = nullptr;
  const char* (*take_log_)() = nullptr;
  std::string base_;
  uint32_t id_ = 0;
};

// ---- Requests ----------------------------------------------------------------

struct TRequestCase {
  // fields are appended after Id(id_); expected is the exact log text, and empty means the library
  // must not be called at all.
  const char* name;
  uint16_t subtype;
  uint32_t request_id;
  std::string fields;  // after wTLD 1
  std::string expected;
};

TEST_F(TransportBridge, RequestsReachTheInstanceWithTheirFields) {
  // The library only sizes and hashes these bytes, so they need not be a decodable picture.
  const std::string pic = "\x89PNG fake bytes";
  const TRequestCase cases[] = {
      {"manage", 0x0003, 0,
       W(2, WordToBytes(1)) + W(3, DWordToBytes(0x20)) + W(4, DWordToBytes(7)) + W(5, "away \xC3\xA9"),
       "manage code=1 status=32 pic=7 text=away \\u00E9\n"},
      {"contact added, auth", 0x0008, 0, W(2, "bob@x") + W(3, "Bob") + W(4, "Friends") + W(5, "\x02") + W(6, ""),
       "added acc=bob@x nick=Bob group=Friends privacy=2 auth=1\n"},
      {"contact deleted", 0x000A, 0, W(2, "bob@x") + W(5, "\x04"),
       "deleted acc=bob@x nick= group= privacy=4 auth=0\n"},
      {"auth reply", 0x000D, 0, W(2, "eve") + W(3, WordToBytes(2)), "authreply acc=eve reason= code=2\n"},
      {"auth revoke", 0x000E, 0, W(2, "eve") + W(3, "bye"), "authrevoke acc=eve reason=bye code=0\n"},
      {"message, unknown wTLD skipped", 0x0010, 0,
       W(2, "bob") + W(3, DWordToBytes(77)) + W(4, "hi") + W(5, "\x01") + W(99, "junk"),
       "msg acc=bob id=77 text=hi ack=1\n"},
      {"notification", 0x0012, 0, W(2, "bob") + W(3, DWordToBytes(2)) + W(4, DWordToBytes(9)),
       "notif acc=bob type=2 value=9\n"},
      {"details request", 0x0013, 41, W(2, "bob"), "details acc=bob req=41\n"},
      {"update details", 0x0015, 42,
       W(3, "me") + W(4, "Nick") + W(7, WordToBytes(49)) + W(14, "\x01") + W(15, QWordToBytes(86400)) +
           W(27, "boss"),
       "update acc=me req=42 nick=Nick country=49 gender=1 birth=86400 position=boss\n"},
      {"set avatar", 0x0017, 43, W(2, pic),
       "avatar size=" + std::to_string(pic.size()) + " data=yes hash=" + Md5Hex(pic) + " req=43\n"},
      {"remove avatar", 0x0017, 44, W(2, ""), "avatar size=0 data=null hash= req=44\n"},
      {"own presence", 0x001A, 45, "", "ownpres req=45\n"},
      {"search by nick, online only", 0x001C, 46,
       W(4, "ann") + W(7, WordToBytes(33)) + W(10, "\x02") + W(11, "\x12") + W(14, "chess") + W(15, ""),
       "search req=46 acc= email= nick=ann country=33 gender=2 minage=18 interests=chess online=1\n"},
      {"transport request", 0x001F, 47, "", "transp req=47\n"},
      {"unknown subtype", 0x0030, 0, W(2, "x"), ""},
  };
  for (const TRequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case is prefixed with the open instance's id so it reaches that instance.
    EXPECT_EQ(Request(c.subtype, c.request_id, Id(id_) + c.fields), c.expected);
    // None of these subtypes makes the bridge send anything back.
    EXPECT_TRUE(sent_.empty());
  }
}

// A field absent from a request arrives as zero or empty, not as the value from the previous
// request. "Nick" and privacy 1 from the add do not leak into the update, nor id 1 and "text" into
// the second message.
TEST_F(TransportBridge, WorkingRecordsAreClearedBetweenRequests) {
  Request(0x0008, 0, Id(id_) + W(2, "a") + W(3, "Nick") + W(5, "\x01") + W(6, ""));
  EXPECT_EQ(Request(0x0009, 0, Id(id_) + W(2, "a")), "updated acc=a nick= group= privacy=0 auth=0\n");
  Request(0x0010, 0, Id(id_) + W(2, "a") + W(3, DWordToBytes(1)) + W(4, "text") + W(5, "\x01"));
  EXPECT_EQ(Request(0x0010, 0, Id(id_) + W(2, "b")), "msg acc=b id=0 text= ack=0\n");
}

// Only id 1 is open, so ids 0, 2 and 9999 call nothing. A request with no wTLD 1 at all, even one
// carrying request id 5, also calls nothing and sends nothing.
TEST_F(TransportBridge, RequestsForOtherIdsCallNothing) {
  for (uint32_t id : {0u, 2u, 9999u}) {
    EXPECT_EQ(Request(0x0010, 0, Id(id) + W(2, "bob") + W(3, DWordToBytes(1)) + W(4, "hi")), "");
  }
  EXPECT_EQ(Request(0x0013, 5, W(2, "no id at all")), "");
  EXPECT_TRUE(sent_.empty());
}

// u16 header, u16 count, blocks of u16 length + (u16 id, byte kind, u32 value, u16 + name, u16 + text).
std::string OptionBlock(uint16_t id, uint8_t kind, uint32_t value, const std::string& name, const std::string& text) {
  std::string b = WordToBytes(id) + ByteToBytes(kind) + DWordToBytes(value) + WordToBytes(static_cast<uint16_t>(name.size())) +
                  name + WordToBytes(static_cast<uint16_t>(text.size())) + text;
  return WordToBytes(static_cast<uint16_t>(b.size())) + b;
}

// Header 0x0102 is logged as 258 and count 2 as ":2". Every case, including ids not open or
// absent, gets a reply echoing request id 321, the id from the request (0 if none) and a result
// code. Code 3 comes back both when the library refuses and when it is never called.
TEST_F(TransportBridge, SettingsAreDecodedAndAnswered) {
  const std::string options =
      WordToBytes(0x0102) + WordToBytes(2) + OptionBlock(5, 1, 300, "port", "5222") + OptionBlock(6, 2, 0, "tls", "");
  struct {
    const char* name;
    std::string fields;
    uint32_t id_in_reply;
    uint16_t code;
    std::string expected;
  } cases[] = {
      {"accepted", Id(id_) + W(2, "me@net") + W(3, Base64Encode("p\xC3\xA4ss")) + W(4, "t") + W(5, DWordToBytes(9)) +
                       W(6, options),
       id_, 0, "settings acc=me@net pass=p\\u00E4ss text=t value=9 opts=258:2[5/1/300/port/5222][6/2/0/tls/]\n"},
      {"refused by the library", Id(id_) + W(2, "refuse"), id_, 3,
       "settings acc=refuse pass= text= value=0 opts=0:0\n"},
      {"zero count means no options", Id(id_) + W(2, "a") + W(6, WordToBytes(7) + WordToBytes(0)), id_, 0,
       "settings acc=a pass= text= value=0 opts=0:0\n"},
      {"truncated option list keeps whole blocks", Id(id_) + W(2, "a") + W(6, options.substr(0, options.size() - 3)),
       id_, 0, "settings acc=a pass= text= value=0 opts=258:1[5/1/300/port/5222]\n"},
      {"instance not open", Id(7) + W(2, "a"), 7, 3, ""},
      {"no instance id", W(2, "a"), 0, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Request(0x0001, 321, c.fields), c.expected);
    const TSent reply = Take();
    EXPECT_EQ(reply.type, kTp);
    EXPECT_EQ(reply.subtype, 0x0002);
    EXPECT_EQ(reply.request_id, 321u);
    EXPECT_EQ(reply.data, Id(c.id_in_reply) + W(2, WordToBytes(c.code)));
  }
}

// Options from a settings request stay readable through LastOptions after a different request.
// Text length 1 is the "v" sent.
TEST_F(TransportBridge, OptionsLiveUntilTheNextSettings) {
  Request(0x0001, 1, Id(id_) + W(2, "a") + W(6, WordToBytes(1) + WordToBytes(1) + OptionBlock(3, 0, 1, "n", "v")));
  sent_.clear();
  Request(0x0003, 0, Id(id_) + W(2, WordToBytes(1)));  // another request leaves them alone
  const TExtOptionList& list = transport_.LastOptions();
  ASSERT_EQ(list.Count, 1);
  EXPECT_EQ(list.Options[0].Id, 3);
  EXPECT_EQ(KrvExtStrLen(list.Options[0].Text), 1u);
}

// ---- Events ------------------------------------------------------------------

// Reads a contact list value back: "account|nick|group|privacy|auth" per contact.
std::vector<std::string> ContactsOf(std::string_view list) {
  std::vector<std::string> out;
  if (list.size() < 2) return out;
  const uint16_t count = LoadU16BE(list.data());
  list.remove_prefix(2);
  for (uint16_t i = 0; i < count && list.size() >= 4; ++i) {
    const uint32_t len = LoadU32BE(list.data());
    std::string_view block = list.substr(4, len);
    list.remove_prefix(4 + len);
    std::string fields[5];
    TStldCursor cursor(block);
    TStldItem item;
    while (cursor.Next(item)) {
      // Types 1 to 3 fill account, nick and group. Type 4 is taken only as a single byte and shown
      // in decimal. Type 5 marks auth by its presence alone.
      if (item.type >= 1 && item.type <= 3) fields[item.type - 1] = std::string(item.value);
      if (item.type == 4 && item.value.size() == 1) fields[3] = std::to_string(static_cast<uint8_t>(item.value[0]));
      if (item.type == 5) fields[4] = "auth";
    }
    out.push_back(fields[0] + "|" + fields[1] + "|" + fields[2] + "|" + fields[3] + "|" + fields[4]);
  }
  return out;
}

TEST_F(TransportBridge, ContactListEvent) {
  TStr a("alice"), an("Alice"), g("Work"), b("bob");
  // The second contact has a null nick and group and auth 0, which come out as empty fields and no
  // auth mark.
  TTranspContact contacts[2] = {{a.s, an.s, g.s, 2, 1}, {b.s, nullptr, nullptr, 4, 0}};
  const TExtContactList list{2, contacts};
  transport_.ContactList(id_, 1, &list);
  const TSent s = Take();
  EXPECT_EQ(s.subtype, 0x0005);
  EXPECT_TRUE(s.flush);
  EXPECT_EQ(s.request_id, 0u);
  EXPECT_EQ(FieldTypes(s.data), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(Field(s.data, 1), DWordToBytes(id_));
  EXPECT_EQ(ContactsOf(*Field(s.data, 2)), (std::vector<std::string>{"alice|Alice|Work|2|auth", "bob|||4|"}));
  // Field 3 carries the 1 passed as the second argument of ContactList.
  EXPECT_EQ(Field(s.data, 3), std::string(1, '\x01'));

  transport_.ContactsDeleted(id_, &list);
  const TSent d = Take();
  EXPECT_EQ(d.subtype, 0x0007);
  // The deletion message carries only the id and the list, with no field 3.
  EXPECT_EQ(FieldTypes(d.data), (std::vector<uint32_t>{1, 2}));
}

TEST_F(TransportBridge, ContactOnlineAndOffline) {
  TStr acc("bob"), name("Away"), cname("Psi"), addr("10.0.0.1"), data("xyz"), key("no-hex-key");
  TExtContactPres p{};
  p.Account = acc.s;
  p.Status = 1;
  p.StatusName = name.s;
  p.StatusPic = 3;
  p.ClientType = 2;
  p.ClientName = cname.s;
  p.ClientVersion[0] = 1;
  // Field 9 takes the four version words big-endian, so 1 and 0x0203 give 00 01 00 00 00 00 02 03.
  p.ClientVersion[3] = 0x0203;
  p.Address = addr.s;
  p.OnlineSince = 1000;
  p.RegTime = -5;
  p.AvatarKey = key.s;
  p.TranspFlag = 0;
  p.TranspData = data.s;
  transport_.ContactOnline(id_, &p);
  const TSent on = Take();
  EXPECT_EQ(on.subtype, 0x000F);
  // Field 16 is missing because TranspFlag is 0.
  EXPECT_EQ(FieldTypes(on.data), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17}));
  EXPECT_EQ(Field(on.data, 3), DWordToBytes(1));
  EXPECT_EQ(Field(on.data, 7), WordToBytes(2));
  EXPECT_EQ(Field(on.data, 9), std::string("\x00\x01\x00\x00\x00\x00\x02\x03", 8));
  EXPECT_EQ(Field(on.data, 10), "10.0.0.1");
  // A negative registration time is sent as its 64-bit two's-complement bytes.
  EXPECT_EQ(Field(on.data, 14), QWordToBytes(static_cast<uint64_t>(-5)));
  EXPECT_EQ(Field(on.data, 15), "");  // a key that is not hexadecimal names no picture
  EXPECT_EQ(Field(on.data, 17), "xyz");

  TStr short_data("ab");
  p.TranspFlag = 1;
  p.TranspData = short_data.s;
  transport_.ContactOnline(id_, &p);
  const TSent flagged = Take();
  // With the flag set and data "ab", field 16 carries 1 and field 17 is not sent.
  EXPECT_EQ(Field(flagged.data, 16), std::string(1, '\x01'));
  EXPECT_FALSE(Field(flagged.data, 17).has_value());

  transport_.ContactOffline(id_, &acc.s);
  const TSent off = Take();
  EXPECT_EQ(off.subtype, 0x000F);
  // Offline is sent under the same subtype as online, with status 0xFFFF and only three fields.
  EXPECT_EQ(off.data, Id(id_) + W(2, "bob") + W(3, DWordToBytes(0xFFFF)));
}

TEST_F(TransportBridge, MessageAndAuthEvents) {
  TStr acc("bob"), text("hello");
  TExtMsg m{acc.s, 12, text.s, 1, 0, 0};
  transport_.MsgIn(id_, &m);
  EXPECT_EQ(Take().data, Id(id_) + W(2, "bob") + W(3, DWordToBytes(12)) + W(4, "hello") + W(5, "\x01"));
  m.Dated = 1;
  // Dated set but Date still 0 adds no date fields. Once Date is set, field 6 (1) and field 7 (the
  // 64-bit date) appear.
  transport_.MsgIn(id_, &m);  // dated without a date: no date fields
  EXPECT_EQ(FieldTypes(Take().data), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  m.Date = 1700000000;
  transport_.MsgIn(id_, &m);
  const TSent dated = Take();
  EXPECT_EQ(dated.subtype, 0x0010);
  EXPECT_EQ(Field(dated.data, 6), std::string(1, '\x01'));
  EXPECT_EQ(Field(dated.data, 7), QWordToBytes(1700000000));

  TExtAuthMsg a{acc.s, nullptr, 2, 1, 99};
  transport_.AuthReplyIn(id_, &a);
  const TSent reply = Take();
  EXPECT_EQ(reply.subtype, 0x000D);
  // The null second member produces no field. The remaining members fill fields 3 to 5, the last
  // one as 64 bits.
  EXPECT_EQ(reply.data, Id(id_) + W(2, "bob") + W(3, WordToBytes(2)) + W(4, "\x01") + W(5, QWordToBytes(99)));
}

TEST_F(TransportBridge, DetailsReplyCarriesTheRequestId) {
  TStr acc("bob"), nick("Bobby"), pos("CTO");
  TExtUserDets d{};
  d.Account = acc.s;
  d.ReqId = 555;
  d.Nick = nick.s;
  d.CountryCode = 49;
  d.BirthDate = 86400;
  d.Position = pos.s;
  transport_.DetailsReply(id_, &d, 0);
  const TSent ok = Take();
  EXPECT_EQ(ok.subtype, 0x0014);
  EXPECT_EQ(ok.request_id, 555u);
  std::vector<uint32_t> all{1};
  for (uint32_t n = 2; n <= 27; ++n) all.push_back(n);
  // On success every field from 2 to 27 is sent even when unset. Field 2 is the result code 0.
  EXPECT_EQ(FieldTypes(ok.data), all);
  EXPECT_EQ(Field(ok.data, 2), WordToBytes(0));
  EXPECT_EQ(Field(ok.data, 4), "Bobby");
  EXPECT_EQ(Field(ok.data, 7), WordToBytes(49));
  EXPECT_EQ(Field(ok.data, 15), QWordToBytes(86400));
  EXPECT_EQ(Field(ok.data, 27), "CTO");

  transport_.DetailsReply(id_, &d, 4);
  const TSent failed = Take();
  // On failure only the result code and account are sent, but the request id is still taken from
  // d.ReqId.
  EXPECT_EQ(failed.data, Id(id_) + W(2, WordToBytes(4)) + W(3, "bob"));
  EXPECT_EQ(failed.request_id, 555u);
}

TEST_F(TransportBridge, SearchRepliesAreFlushedWithTheLastHit) {
  TStr acc("ann"), nick("Ann");
  TExtSrchReply r{};
  r.ReqId = 77;
  r.Online = 1;
  r.Account = acc.s;
  r.Nick = nick.s;
  r.Gender = 2;
  r.Age = 30;
  transport_.SearchReply(id_, &r, 0);
  const TSent hit = Take();
  EXPECT_EQ(hit.subtype, 0x001D);
  EXPECT_EQ(hit.request_id, 77u);
  EXPECT_FALSE(hit.flush);
  // Field 9 is present only while Online is 1. The second hit drops it and, being Last, adds
  // fields 10 to 12 and sets flush.
  EXPECT_EQ(FieldTypes(hit.data), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  r.Online = 0;
  r.Last = 1;
  r.Total = 2;
  r.Value = 5;
  transport_.SearchReply(id_, &r, 0);
  const TSent last = Take();
  EXPECT_TRUE(last.flush);
  EXPECT_EQ(FieldTypes(last.data), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12}));
  EXPECT_EQ(Field(last.data, 11), DWordToBytes(2));
  EXPECT_EQ(Field(last.data, 12), DWordToBytes(5));

  transport_.SearchReply(id_, &r, 1);
  const TSent none = Take();
  // A nonzero result still sends a message, holding only the code and an empty field 10.
  EXPECT_EQ(none.data, Id(id_) + W(2, WordToBytes(1)) + W(10, ""));
}

// Request ids come from the event structs: 88 from TExtReqResult, 89 from TExtReqText and 90 from
// TExtOwnPres. Null strings in the own-presence and mail events are sent as empty fields.
TEST_F(TransportBridge, SimpleEvents) {
  TStr t("title"), x("text"), acc("bob"), s1("a");
  const TExtShowNotifInfo notice{1, 2, t.s, x.s};
  const TExtNotif notif{acc.s, 3, 4};
  const TExtReqResult res{6, 88};
  const TExtReqText reply{89, x.s};
  const TExtOwnPres own{90, 1, 2, 3, acc.s, nullptr, 7, x.s};
  const TExtMailNotif mail{5, 1, s1.s, nullptr, nullptr, nullptr, nullptr, x.s};
  struct {
    const char* name;
    std::function<void()> fire;
    uint16_t subtype;
    uint32_t request_id;
    std::string fields;
  } cases[] = {
      {"state", [&] { transport_.StateChanged(id_, 2); }, 0x0004, 0, W(2, WordToBytes(2))},
      {"notice", [&] { transport_.ShowNotice(id_, &notice); }, 0x000B, 0,
       W(2, "\x01") + W(3, "\x02") + W(4, "title") + W(5, "text")},
      {"notification", [&] { transport_.NotifIn(id_, &notif); }, 0x0012, 0,
       W(2, "bob") + W(3, DWordToBytes(3)) + W(4, DWordToBytes(4))},
      {"update details reply", [&] { transport_.UpdateDetailsReply(id_, &res); }, 0x0016, 88, W(2, WordToBytes(6))},
      {"set avatar reply", [&] { transport_.SetAvatarReply(id_, &res); }, 0x0018, 88, W(2, WordToBytes(6))},
      {"own presence", [&] { transport_.OwnPresReply(id_, &own); }, 0x001B, 90,
       W(2, QWordToBytes(1)) + W(3, QWordToBytes(2)) + W(4, QWordToBytes(3)) + W(5, "bob") + W(6, "") +
           W(7, WordToBytes(7)) + W(8, "text")},
      {"mail", [&] { transport_.MailNotice(id_, &mail); }, 0x001E, 0,
       W(2, DWordToBytes(5)) + W(3, "\x01") + W(4, "a") + W(5, "") + W(6, "") + W(7, "") + W(8, "") + W(9, "text")},
      {"transport reply", [&] { transport_.TranspReply(id_, &reply); }, 0x0020, 89, W(2, "text")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fire();
    const TSent s = Take();
    EXPECT_EQ(s.type, kTp);
    EXPECT_EQ(s.subtype, c.subtype);
    EXPECT_EQ(s.request_id, c.request_id);
    EXPECT_TRUE(s.flush);
    EXPECT_EQ(s.data, Id(id_) + c.fields);
  }
}

// Closing leaves no instance open, so id_ joins 0 and 2 as ids that send nothing.
TEST_F(TransportBridge, EventsForIdsThatAreNotOpenAreIgnored) {
  TStr acc("bob"), text("hi");
  const TExtMsg m{acc.s, 1, text.s, 0, 0, 0};
  const TExtContactList empty{0, nullptr};
  const TExtSrchReply r{1, 0, acc.s, nullptr, nullptr, nullptr, 0, 0, 1, 1, 0};
  ASSERT_EQ(library_.CloseInstance(id_), TCloseResult::kClosed);
  for (uint32_t id : {0u, id_, 2u}) {
    transport_.StateChanged(id, 0);
    transport_.ContactList(id, 1, &empty);
    transport_.ContactOffline(id, &acc.s);
    transport_.MsgIn(id, &m);
    transport_.SearchReply(id, &r, 0);
    // Null data pointers are passed here; the test relies on these calls returning without sending
    // when the id is not open.
    transport_.DetailsReply(id, nullptr, 1);
    transport_.OwnAvatar(id, nullptr);
  }
  EXPECT_TRUE(sent_.empty());
}

// ---- Avatars -----------------------------------------------------------------

TEST_F(TransportBridge, StoredPicturesAreConvertedOncePerContent) {
  const std::string wide = Picture(100, 50, 4);
  // Starting at 9 shows that StoreAvatar writes the 0 result.
  uint16_t result = 9;
  // The stored key comes back upper-cased, and a 100x50 picture is fitted to 48x24. The index
  // names the converted PNG by the 32-digit MD5 hex of its bytes.
  EXPECT_EQ(StoreAvatar("abc1", wide, result), "ABC1");
  EXPECT_EQ(result, 0);
  const std::string name = IndexName("ABC1");
  ASSERT_EQ(name.size(), 32u);
  std::string png;
  ASSERT_TRUE(ReadWholeFile(base_ + "/Avatars/" + name, png));
  int w = 0, h = 0;
  ASSERT_TRUE(PngSize(png, w, h));
  EXPECT_EQ(w, 48);
  EXPECT_EQ(h, 24);
  EXPECT_EQ(Md5Hex(png), name);
  // AvatarCached finds the entry under the lower-case key too.
  EXPECT_EQ(transport_.AvatarCached(id_, TStr("abc1").s), 1);

  // The same picture under a second key: a second index, no second picture.
  EXPECT_EQ(StoreAvatar("def2", wide, result), "DEF2");
  EXPECT_EQ(IndexName("DEF2"), name);
  size_t converted = 0;
  // Only regular files directly in Avatars are counted, so the per-library subdirectory is
  // excluded and the count shows one converted picture for two keys.
  for (const auto& e : fs::directory_iterator(base_ + "/Avatars")) converted += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(converted, 1u);

  // A small picture keeps its size.
  StoreAvatar("small", Picture(30, 30, 3), result);
  ASSERT_TRUE(ReadWholeFile(base_ + "/Avatars/" + IndexName("SMALL"), png));
  ASSERT_TRUE(PngSize(png, w, h));
  EXPECT_EQ(w, 30);
  EXPECT_EQ(h, 30);
}

TEST_F(TransportBridge, ConvertedPicturesAreAnnounced) {
  uint16_t result = 9;
  StoreAvatar("00aa", Picture(10, 10, 3), result);
  const std::string name = IndexName("00AA");
  std::string hash;
  // The bridge announces the 16 raw hash bytes behind the 32-digit index name.
  ASSERT_TRUE(HexToBytes(name, hash));

  TStr acc("bob"), key("00aa");
  TExtContactPres p{};
  p.Account = acc.s;
  p.AvatarKey = key.s;
  transport_.ContactOnline(id_, &p);
  EXPECT_EQ(Field(Take().data, 15), hash);

  // Own avatar: only a key of 32 hexadecimal digits.
  const std::string own_key = "0123456789abcdef0123456789ABCDEF";
  // The picture is identical to the one stored under "00aa", so its converted hash equals hash.
  StoreAvatar(own_key, Picture(10, 10, 3), result);
  ASSERT_EQ(result, 0);
  transport_.OwnAvatar(id_, TStr(own_key).s);
  EXPECT_EQ(Take().data, Id(id_) + W(2, hash));
  transport_.OwnAvatar(id_, nullptr);
  EXPECT_EQ(Take().data, Id(id_) + W(2, ""));
  // Own-avatar keys shorter than 32 digits, and keys never stored, send nothing.
  transport_.OwnAvatar(id_, TStr("00aa").s);                               // not 32 digits
  transport_.OwnAvatar(id_, TStr("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF").s);  // never stored
  EXPECT_TRUE(sent_.empty());

  // Above the server's size limit the picture counts as absent.
  server_.max_avatar_size = 10;
  transport_.ContactOnline(id_, &p);
  EXPECT_EQ(Field(Take().data, 15), "");
}

TEST_F(TransportBridge, RefusedPicturesAndKeys) {
  uint16_t result = 0;
  std::string truncated = Picture(100, 50, 3);
  truncated.resize(truncated.size() / 2);
  // A truncated picture is refused with result 1 and an empty key. Its index is still rewritten
  // with an empty name, and the delivered bytes stay cached.
  EXPECT_EQ(StoreAvatar("cut", truncated, result), "");
  EXPECT_EQ(result, 1);
  EXPECT_EQ(IndexName("CUT"), "");  // index rewritten, naming nothing
  EXPECT_EQ(transport_.AvatarCached(id_, TStr("cut").s), 1);  // the bytes are kept as delivered

  StoreAvatar("text", "just some text", result);
  EXPECT_EQ(result, 1);

  // Keys with path parts, or an empty key, are refused, are not cached and create no file under
  // Avatars.
  for (const char* key : {"../evil", "..", "a/b", ""}) {
    SCOPED_TRACE(key);
    result = 0;
    StoreAvatar(key, Picture(4, 4, 3), result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(transport_.AvatarCached(id_, TStr(key).s), 0);
  }
  EXPECT_FALSE(fs::exists(base_ + "/Avatars/EVIL"));
  EXPECT_FALSE(fs::exists(base_ + "/Avatars/EVIL.ini"));

  // No instance, no storing.
  ASSERT_EQ(library_.CloseInstance(id_), TCloseResult::kClosed);
  result = 0;
  // With the instance closed, storing fails with result 1 and writes nothing under the library's
  // directory.
  StoreAvatar("late", Picture(4, 4, 3), result);
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(fs::exists(base_ + "/Avatars/" + kUuidHex + "/LATE"));
}

}  // namespace
}  // namespace korvel::exthost
