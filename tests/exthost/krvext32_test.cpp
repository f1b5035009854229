// The real KrvExt32 with test libraries, against a fake server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "core/u_tarvo_utils.h"
#include "ext_test_support.h"

namespace korvel::exthost_test {
namespace {

// Type of each extension packet the tests send and wait for; ping and pong use type 0x0001
// instead, and plugin messages use 0x1002.
constexpr uint16_t kExt = 0x1000;

// Path of a test library built into KORVEL_EXT_LIBS_DIR; Install copies it into the program
// directory as TarvoExt/NAME/NAME.so.
std::string Lib(const std::string& name) { return std::string(KORVEL_EXT_LIBS_DIR) + "/" + name + ".so"; }

// Field values are built with the same WordToBytes and DWordToBytes encoding, so expectations
// compare byte for byte with what the host sends.
std::string U16(uint16_t v) { return WordToBytes(v); }
std::string U32(uint32_t v) { return DWordToBytes(v); }

// A host for one library, logged in to the fake server.
struct THostRun {
  TExtHostDir dir;
  TBexPeer server;
  // Empty until Start runs the process; keeping it here lets a test reach the host after Start, as
  // EndsWhenTheServerCloses does.
  std::optional<THostProcess> host;
  std::optional<TPacket> hello;
  std::optional<TPacket> params;

  // The order matters. The library is installed before the process starts, because a missing
  // library ends the host at once. The first packet after the accept is taken as the hello. The
  // reply carries 0 in field 1, and EndsOnARefusedHello shows that a 1 there ends the host.
  // Packets before subtype 0x0003 are skipped.
  bool Start(const std::string& source, const std::string& name) {
    dir.Install(source, name);
    host.emplace(dir.Path(), std::vector<std::string>{name + ".so", std::to_string(server.Port())});
    if (!host->Started() || !server.Accept()) return false;
    hello = server.Read();
    if (!hello) return false;
    // Fields 2 and 3 come back in the plugin's output as base= and logs=.
    server.Send(kExt, 0x0002, 0, MakeWtld(1, U16(0)) + MakeWtld(2, "/srv/base") + MakeWtld(3, "/srv/logs") +
                                     MakeWtld(4, U32(65536)));
    params = server.ReadUntil(kExt, 0x0003);
    return params.has_value();
  }

  // Asks for a new instance (subtype 0x0004) and waits for the 0x0005 answer. Client name, text t1
  // and version 42 come back in option 1 as NAME/t1/42. The code defaults to 5, and a code of 0 is
  // reported by the instance as 19.
  std::optional<TPacket> Open(const std::string& client_name, uint16_t code = 5) {
    server.Send(kExt, 0x0004, 0, MakeWtld(1, U16(code)) + MakeWtld(2, client_name) + MakeWtld(3, QWordToBytes(42)) +
                                     MakeWtld(4, "t1"));
    return server.ReadUntil(kExt, 0x0005);
  }

  // The 0x0007 answer carries a result in field 1 (0 closed, 1 unknown id) and echoes the asked id
  // in field 2.
  std::optional<TPacket> CloseInstance(uint32_t id) {
    server.Send(kExt, 0x0006, 0, MakeWtld(1, U32(id)));
    return server.ReadUntil(kExt, 0x0007);
  }
};

// The options of EXT_INSTANCE_OPENED by id: (value, name, text).
struct TOpt {
  uint8_t kind;
  uint32_t value;
  std::string name, text;
};
// Parses the list in field 3: a 16-bit header and count, then records of a 16-bit length and a
// body. The body holds the id at 0, kind at 2, value at 3, name length at 7, the name from 9, then
// text length and text. For the name client (6 bytes), the text length sits at 15 and the text
// starts at 17. A later record with an id already seen is ignored by emplace.
std::map<uint16_t, TOpt> Options(const std::string& list, uint16_t* header = nullptr, uint16_t* count = nullptr) {
  std::map<uint16_t, TOpt> out;
  std::string_view s(list);
  if (s.size() < 4) return out;
  if (header) *header = LoadU16BE(s.data());
  if (count) *count = LoadU16BE(s.data() + 2);
  s.remove_prefix(4);
  // Stops once fewer than two bytes remain; a record length past the end is cut to what is left by
  // substr.
  while (s.size() >= 2) {
    const uint16_t len = LoadU16BE(s.data());
    std::string_view b = s.substr(2, len);
    s.remove_prefix(2 + b.size());
    TOpt o{};
    const uint16_t id = LoadU16BE(b.data());
    o.kind = static_cast<uint8_t>(b[2]);
    o.value = LoadU32BE(b.data() + 3);
    const uint16_t nl = LoadU16BE(b.data() + 7);
    o.name = std::string(b.substr(9, nl));
    const uint16_t tl = LoadU16BE(b.data() + 9 + nl);
    o.text = std::string(b.substr(11 + nl, tl));
    out.emplace(id, o);
  }
  return out;
}

// The id of the opened instance from field 2 of the 0x0005 answer, read with LoadU32BE.
uint32_t Id(const TPacket& opened) { return LoadU32BE(Field(opened.data, 2).value_or("\0\0\0\0").data()); }

// Each bad start must end the host with a nonzero status. host.out is checked once after all
// cases, so none of them may print anything.
TEST(KrvExt32, EndsAtOnceOnBadStart) {
  struct TCase {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"one argument", {"test_tp.so"}},
      {"port 0", {"test_tp.so", "0"}},
      {"port -5", {"test_tp.so", "-5"}},
      {"port not a number", {"test_tp.so", "x"}},
      {"missing library", {"nothing.so", "7010"}},
      {"transport without its create function", {"test_bad_kind.so", "7010"}},
  };
  // Installed once and shared by all cases; the missing library case relies on nothing.so never
  // being installed.
  TExtHostDir dir;
  dir.Install(Lib("test_tp"), "test_tp");
  dir.Install(Lib("test_bad_kind"), "test_bad_kind");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    THostProcess host(dir.Path(), c.args);
    ASSERT_TRUE(host.Started());
    const std::optional<int> code = host.WaitExit();
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
  }
  EXPECT_EQ(dir.ReadFile("host.out"), "");  // silently
}

TEST(KrvExt32, HelloAndTransportParams) {
  THostRun run;
  ASSERT_TRUE(run.Start(Lib("test_tp"), "test_tp"));
  // Written only after Start, so the params already sent carry no resource fields; the last check
  // in this test relies on that order.
  run.dir.WriteFile("TarvoExt/test_tp/rcurls.ini",
                    "[Statuses]\n1=http://x/on.png\n0=http://x/zero.png\n2=ftp://x/a.png\n[Resources]\nCurrentVersion=3\n");
  EXPECT_EQ(run.hello->type, kExt);
  EXPECT_EQ(run.hello->subtype, 1);
  EXPECT_EQ(run.hello->sequence, 0u);
  // Field 1 of the hello follows the library's kind (1 here, 2 for test_pg). Field 2 is the
  // 16-byte identifier: 15 bytes of 0xA0 + k, then the variant byte 1.
  EXPECT_EQ(Field(run.hello->data, 1), U16(1));
  std::string uuid;
  for (int k = 0; k < 15; ++k) uuid += static_cast<char>(0xA0 + k);
  uuid += '\x01';
  EXPECT_EQ(Field(run.hello->data, 2), uuid);

  const std::string& p = run.params->data;
  EXPECT_EQ(run.params->sequence, 1u);
  EXPECT_EQ(Field(p, 1), "Test extension");
  EXPECT_EQ(Field(p, 2), "note");
  EXPECT_EQ(Field(p, 3), "text one");
  // The library leaves InfoText2 null, and it still arrives as a present but empty field.
  EXPECT_EQ(Field(p, 4), "");
  EXPECT_EQ(Field(p, 16), "Test");
  EXPECT_EQ(Field(p, 17), "TST");
  EXPECT_EQ(Field(p, 18), "Test net");
  EXPECT_EQ(Field(p, 20), U32(7));
  // The ten status values 1 to 10 as 32-bit words make 40 bytes, and the last one, at offset 36,
  // holds 10.
  ASSERT_EQ(Field(p, 21).value_or("").size(), 40u);
  EXPECT_EQ(Field(p, 21)->substr(36), U32(10));
  // Record byte k holds k + 1; the wTLD numbers follow the wire's order.
  const std::pair<uint32_t, int> caps[] = {{22, 0}, {23, 2}, {37, 16}, {38, 18}, {39, 1}, {40, 17}, {41, 19}, {44, 22}};
  for (auto [wtld, byte] : caps) EXPECT_EQ(Field(p, wtld), std::string(1, static_cast<char>(byte + 1))) << wtld;
  // The 24 bytes of CapsB go to wTLDs 0x1001 to 0x1018, so the first is 0xB0 and the 24th (0x1001
  // + 23) is 0xC7.
  EXPECT_EQ(Field(p, 0x1001), "\xB0");
  EXPECT_EQ(Field(p, 0x1018), "\xC7");
  EXPECT_FALSE(Field(p, 0x2001).has_value());  // CapsC is null
  // rcurls.ini was written after the login: no resource fields this time.
  EXPECT_FALSE(Field(p, 128).has_value());
}

TEST(KrvExt32, ResourceFieldsFromRcurls) {
  THostRun run;
  // Written before Start, so the host reads it at login. Only keys 1 and 3 reach field 129: key 0
  // and the ftp entry are left out, the spaces around entry 3 are trimmed, and entries are joined
  // by CRLF. The CustomStPics section yields no field 130 or 131.
  run.dir.WriteFile("TarvoExt/test_tp/rcurls.ini",
                    "[Statuses]\n1=http://x/on.png\n0=http://x/zero.png\n2=ftp://x/a.png\n3= HTTP://X/B.PNG \n"
                    "[CustomStPics]\n5=http://x/c.gif\n[Resources]\nCurrentVersion=3\n");
  ASSERT_TRUE(run.Start(Lib("test_tp"), "test_tp"));
  const std::string& p = run.params->data;
  EXPECT_EQ(Field(p, 128), U32(3));
  EXPECT_EQ(Field(p, 129), "1,http://x/on.png\r\n3,HTTP://X/B.PNG");
  EXPECT_FALSE(Field(p, 130).has_value());
  EXPECT_FALSE(Field(p, 131).has_value());
  const std::vector<uint32_t> types = FieldTypes(p);
  const auto at = [&](uint32_t t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  // The resource fields sit after the last CapsA wTLD (44) and before the CapsB block.
  EXPECT_LT(at(44), at(128));
  EXPECT_LT(at(129), at(0x1001));
}

TEST(KrvExt32, InstancesOpenAndClose) {
  THostRun run;
  ASSERT_TRUE(run.Start(Lib("test_tp"), "test_tp"));
  auto first = run.Open("client-a", 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(Field(first->data, 1), U16(0));
  EXPECT_EQ(Id(*first), 1u);
  uint16_t header = 0, count = 0;
  auto opts = Options(Field(first->data, 3).value_or(""), &header, &count);
  // Header and count come from the list the instance filled: five options were added, and the
  // repeated id 1 is not counted.
  EXPECT_EQ(header, 0x0102);
  EXPECT_EQ(count, 4);  // the duplicate id is dropped
  EXPECT_EQ(opts[1].name, "client");
  EXPECT_EQ(opts[1].value, 19u);  // client code 0 reads as 19
  EXPECT_EQ(opts[1].text, "client-a/t1/42");
  EXPECT_EQ(opts[4].value, 19u);  // an id that is not open gets the defaults
  EXPECT_EQ(opts[4].text, "0");

  auto closed = run.CloseInstance(1);
  ASSERT_TRUE(closed);
  EXPECT_EQ(Field(closed->data, 1), U16(0));
  EXPECT_EQ(Field(closed->data, 2), U32(1));
  // A closed id is not reused: after 1 is closed, the next instance still gets 2.
  auto second = run.Open("client-b");
  ASSERT_TRUE(second);
  EXPECT_EQ(Id(*second), 2u);

  // fail is refused by the create function, and throw by an exception in GetOptions. Both answer 1
  // with no id field, yet each uses up an id, which is why the next instance opened gets 5.
  for (const char* refused : {"fail", "throw"}) {
    SCOPED_TRACE(refused);
    auto failed = run.Open(refused);
    ASSERT_TRUE(failed);
    EXPECT_EQ(Field(failed->data, 1), U16(1));
    EXPECT_FALSE(Field(failed->data, 2).has_value());
  }
  // The failed ones (3, 4) left no item behind.
  for (uint32_t id : {3u, 4u, 77u}) {
    // 77 was never handed out. All three ids answer 1, with the asked id echoed.
    auto unknown = run.CloseInstance(id);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(Field(unknown->data, 1), U16(1));
    EXPECT_EQ(Field(unknown->data, 2), U32(id));
  }
  auto next = run.Open("client-c");
  ASSERT_TRUE(next);
  EXPECT_EQ(Id(*next), 5u);
}

TEST(KrvExt32, AnswersPingWithItsRequestId) {
  THostRun run;
  ASSERT_TRUE(run.Start(Lib("test_tp"), "test_tp"));
  // A ping (type 0x0001, subtype 0x0006) with request id 7. The pong is subtype 0x0007 and must
  // carry the same id and no data.
  run.server.Send(0x0001, 0x0006, 7, "");
  auto pong = run.server.ReadUntil(0x0001, 0x0007);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->request_id, 7u);
  EXPECT_EQ(pong->data, "");
}

TEST(KrvExt32, RereadsTheProxyWhenTheSettingsChange) {
  THostRun run;
  // Named after the identifier the hello carried, in hex: bytes A0 to AE, then the variant 01.
  const std::string cfg = "TarvoExt/_ExtCfgs/A0A1A2A3A4A5A6A7A8A9AAABACADAE01.ini";
  run.dir.WriteFile(cfg, "[Proxy]\nProxyType=4\nProxyHost=old.example\nProxyPort=1080\nProxyUser=u\nProxyPass=cDE=\n");
  ASSERT_TRUE(run.Start(Lib("test_tp"), "test_tp"));
  auto a = run.Open("x");
  ASSERT_TRUE(a);
  auto before = Options(Field(a->data, 3).value_or(""));
  EXPECT_EQ(before[2].kind, 4);
  EXPECT_EQ(before[2].name, "old.example");
  EXPECT_EQ(before[2].value, 1080u);
  // User and password joined by a colon, as the instance got them from GetProxyInfo after the host
  // read this file.
  EXPECT_EQ(before[2].text, "u:p1");

  run.dir.WriteFile(cfg, "[Proxy]\nProxyType=1\nProxyHost=new.example\nProxyPort=3128\nProxyPass=cDI=\n");
  // Subtype 0x0008 with no data makes the host read the file again, and the instance opened next
  // sees the new proxy. There is no ProxyUser now, so the text starts with the colon.
  run.server.Send(kExt, 0x0008, 0, "");
  auto b = run.Open("y");
  ASSERT_TRUE(b);
  auto after = Options(Field(b->data, 3).value_or(""));
  EXPECT_EQ(after[2].kind, 1);
  EXPECT_EQ(after[2].name, "new.example");
  EXPECT_EQ(after[2].value, 3128u);
  EXPECT_EQ(after[2].text, ":p2");
}

TEST(KrvExt32, TicksOnlyWithNeedTimer) {
  // test_tp_timer asks for the periodic call and test_tp does not. Each run is its own process, so
  // g_ticks starts at zero in both. After a second, the second instance reports the count in
  // option 3.
  for (const char* name : {"test_tp_timer", "test_tp"}) {
    SCOPED_TRACE(name);
    THostRun run;
    ASSERT_TRUE(run.Start(Lib(name), name));
    ASSERT_TRUE(run.Open("first"));
    std::this_thread::sleep_for(1s);
    auto second = run.Open("second");
    ASSERT_TRUE(second);
    const uint32_t ticks = Options(Field(second->data, 3).value_or(""))[3].value;
    if (std::string(name) == "test_tp_timer") {
      EXPECT_GT(ticks, 0u);
    } else {
      EXPECT_EQ(ticks, 0u);
    }
  }
}

TEST(KrvExt32, PluginSeesMessagesWithEncryptedDataAsBase64) {
  THostRun run;
  ASSERT_TRUE(run.Start(Lib("test_pg"), "test_pg"));
  // The plugin's kind 2 appears in the hello. Its parameters (TExtParamsPG{1}) arrive as the
  // single byte of field 16, and its params packet holds only fields 1 to 4 and 16.
  EXPECT_EQ(Field(run.hello->data, 1), U16(2));
  EXPECT_EQ(Field(run.params->data, 16), std::string(1, '\x01'));
  EXPECT_EQ(FieldTypes(run.params->data), (std::vector<uint32_t>{1, 2, 3, 4, 16}));
  std::this_thread::sleep_for(300ms);  // a few ticks
  std::string uuid(16, '\x0F');
  // With the empty flag fields 6 and 10 present, the plugin sees enc=1 and off=1, and the bytes 01
  // 02 FF as AQL/. Owner and identifier come from fields 11 and 12, and the identifier is printed
  // in hex.
  run.server.Send(0x1002, 0x0001, 0,
                  MakeWtld(1, "alice") + MakeWtld(2, "bob") + MakeWtld(3, U32(1)) + MakeWtld(4, std::string("\x01\x02\xFF", 3)) +
                      MakeWtld(6, "") + MakeWtld(10, "") + MakeWtld(11, "carol") + MakeWtld(12, uuid));
  // The empty fields 5 and 7 turn on ack and sys, and the byte 3 in field 8 becomes class=3.
  run.server.Send(0x1002, 0x0001, 0, MakeWtld(1, "bob") + MakeWtld(2, "alice") + MakeWtld(3, U32(2)) +
                                         MakeWtld(4, "hi there") + MakeWtld(5, "") + MakeWtld(7, "") + MakeWtld(8, "\x03"));
  // The host answers a ping after handling what came before it.
  run.server.Send(0x0001, 0x0006, 1, "");
  // The pong ends the wait. The messages sent before it were handled by then, so host.out already
  // holds their lines.
  ASSERT_TRUE(run.server.ReadUntil(0x0001, 0x0007));
  const std::string out = run.dir.ReadFile("host.out");
  EXPECT_NE(out.find("server 1.0.48.1 base=/srv/base logs=/srv/logs"), std::string::npos) << out;
  EXPECT_NE(out.find("msg from=alice to=bob type=1 text=AQL/ ack=0 enc=1 sys=0 class=0 multi=0 off=1 owner=carol "
                     "uuid=0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F0F ticks=some"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("msg from=bob to=alice type=2 text=hi there ack=1 enc=0 sys=1 class=3 multi=0 off=0"),
            std::string::npos)
      << out;
}

TEST(KrvExt32, EndsWhenTheServerCloses) {
  THostRun run;
  ASSERT_TRUE(run.Start(Lib("test_tp"), "test_tp"));
  ASSERT_TRUE(run.Open("x"));
  // Closing the connection must end the host.
  run.server.Close();
  EXPECT_TRUE(run.host->WaitExit().has_value());
}

TEST(KrvExt32, EndsOnARefusedHello) {
  TExtHostDir dir;
  dir.Install(Lib("test_tp"), "test_tp");
  TBexPeer server;
  // Arguments after the port are ignored. Answering the hello with 1 in field 1 instead of 0 must
  // end the host and close its side of the connection.
  THostProcess host(dir.Path(), {"test_tp.so", std::to_string(server.Port()), "ignored", "--also-ignored"});
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Read());
  server.Send(kExt, 0x0002, 0, MakeWtld(1, U16(1)));
  EXPECT_TRUE(host.WaitExit().has_value());
  EXPECT_TRUE(server.PeerClosed());
}

TEST(KrvExt32, SdkExamplePluginRunsInTheRealHost) {
  THostRun run;
  // KORVEL_SDK_EXAMPLE names the built example library, installed and run like the test libraries.
  ASSERT_TRUE(run.Start(KORVEL_SDK_EXAMPLE, "minimal_plugin"));
  run.server.Send(0x1002, 0x0001, 0, MakeWtld(1, "alice") + MakeWtld(2, "bob") + MakeWtld(3, U32(1)) + MakeWtld(4, "hello"));
  run.server.Send(0x0001, 0x0006, 2, "");
  ASSERT_TRUE(run.server.ReadUntil(0x0001, 0x0007));
  const std::string out = run.dir.ReadFile("host.out");
  EXPECT_NE(out.find("minimal_plugin: server 1.0.48.1"), std::string::npos) << out;
  EXPECT_NE(out.find("minimal_plugin: message 1, type 1"), std::string::npos) << out;
  EXPECT_NE(out.find("minimal_plugin: text hello"), std::string::npos) << out;
}

}  // namespace
}  // namespace korvel::exthost_test
