// Stanza translation of the XMPP transport, without a network: stanzas are
// parsed from text and built ones are read back through the same parsers.
#include <gtest/gtest.h>
#include <strophe.h>

#include <string>
#include <vector>

#include "xmpp_records.h"
#include "xmpp_settings.h"
#include "xmpp_stanza_map.h"
#include "xmpp_text.h"

namespace krvxmpp {
namespace {

// Each test gets a fresh libstrophe context, and every stanza a test creates goes through Keep so
// that TearDown can release it.
class XmppMap : public ::testing::Test {
 protected:
  // xmpp_initialize runs once for the whole suite, before any SetUp creates a context.
  static void SetUpTestSuite() { xmpp_initialize(); }
  void SetUp() override { ctx_ = xmpp_ctx_new(nullptr, nullptr); }
  void TearDown() override {
    // Stanzas are released before the context is freed, because they were allocated through it.
    for (xmpp_stanza_t* s : stanzas_) xmpp_stanza_release(s);
    xmpp_ctx_free(ctx_);
  }
  xmpp_stanza_t* Parse(const std::string& xml) { return Keep(xmpp_stanza_new_from_string(ctx_, xml.c_str())); }
  // A null stanza is passed through without being tracked, so a failed parse returns nullptr and
  // leaves nothing to release.
  xmpp_stanza_t* Keep(xmpp_stanza_t* s) {
    if (s) stanzas_.push_back(s);
    return s;
  }
  // Serializes a stanza to its wire text and returns an empty string when serialization fails; the
  // buffer comes from the context's allocator and goes back through xmpp_free.
  std::string Text(xmpp_stanza_t* s) {
    char* buf = nullptr;
    size_t len = 0;
    if (xmpp_stanza_to_text(s, &buf, &len) != XMPP_EOK) return "";
    std::string out(buf, len);
    xmpp_free(ctx_, buf);
    return out;
  }

  xmpp_ctx_t* ctx_ = nullptr;
  std::vector<xmpp_stanza_t*> stanzas_;
};

TEST_F(XmppMap, RosterItemsBecomeContactsWaitingUntilWeSeeThem) {
  xmpp_stanza_t* iq = Parse(
      "<iq type='result' id='r1'><query xmlns='jabber:iq:roster'>"
      "<item jid='ann@example.org' name='Ann' subscription='both'><group>Friends</group><group>Work</group></item>"
      "<item jid='bob@example.org/phone' subscription='to'/>"
      "<item jid='cid@example.org' subscription='from'/>"
      "<item jid='dan@example.org' subscription='none' ask='subscribe'/>"
      "<item name='no jid'/>"
      "</query></iq>");
  ASSERT_NE(iq, nullptr);
  const std::vector<TRosterEntry> roster = ParseRoster(iq);
  // Five items go in and four come out, because the item without a jid is dropped.
  ASSERT_EQ(roster.size(), 4u);
  // Contacts are expected in roster order. Bob's resource is cut to the bare JID and only Ann's
  // first group survives. The last field is 0 for subscriptions both and to, and 1 for from and
  // for none with a pending ask.
  const std::vector<TContactFields> want = {
      {"ann@example.org", "Ann", "Friends", 0, 0},
      {"bob@example.org", "", "", 0, 0},
      {"cid@example.org", "", "", 0, 1},
      {"dan@example.org", "", "", 0, 1},
  };
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(ContactFromRoster(roster[i]), want[i]) << i;
  // The pending ask is kept as its text.
  EXPECT_EQ(roster[3].ask, "subscribe");
  // An ordinary item is not read as a removal.
  EXPECT_FALSE(RosterRemoves(roster[0]));
}

TEST_F(XmppMap, RosterQueryOfAnotherNamespaceIsIgnored) {
  // Only a query in the jabber:iq:roster namespace is read, so an item under another namespace
  // gives an empty list.
  EXPECT_TRUE(ParseRoster(Parse("<iq type='result'><query xmlns='jabber:iq:version'><item jid='a@b'/></query></iq>"))
                  .empty());
}

TEST_F(XmppMap, RosterSetCarriesNameAndGroupAndRemoveCarriesOnlyTheJid) {
  const TContactFields ann{"ann@example.org/res", "Ann", "Friends", 0, 1};
  // The built stanza is read back with ParseRoster. The resource on the JID is stripped, and no
  // subscription is written into a set.
  const std::vector<TRosterEntry> set = ParseRoster(Keep(BuildRosterSet(ctx_, "s1", ann, false)));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].jid, "ann@example.org");
  EXPECT_EQ(set[0].name, "Ann");
  EXPECT_EQ(set[0].group, "Friends");
  EXPECT_EQ(set[0].subscription, "");

  // The true flag builds a removal. It is still an iq of type set, but its item carries only the
  // JID.
  xmpp_stanza_t* remove = Keep(BuildRosterSet(ctx_, "s2", ann, true));
  EXPECT_STREQ(xmpp_stanza_get_type(remove), "set");
  const std::vector<TRosterEntry> removed = ParseRoster(remove);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_TRUE(RosterRemoves(removed[0]));
  EXPECT_EQ(removed[0].name, "");
  EXPECT_EQ(removed[0].group, "");
}

TEST_F(XmppMap, PresenceKindsShowAndReason) {
  struct Case {
    const char* xml;
    TPresenceKind kind;
    const char* show;
    const char* status;
  };
  // No type means available, and error and probe both fall into kOther. Status text is read for a
  // subscribe request as well.
  const Case cases[] = {
      {"<presence from='a@x/r'/>", TPresenceKind::kAvailable, "", ""},
      {"<presence from='a@x/r'><show>dnd</show><status>busy</status></presence>", TPresenceKind::kAvailable, "dnd",
       "busy"},
      {"<presence from='a@x/r' type='unavailable'/>", TPresenceKind::kUnavailable, "", ""},
      {"<presence from='a@x' type='subscribe'><status>it is me</status></presence>", TPresenceKind::kSubscribe, "",
       "it is me"},
      {"<presence from='a@x' type='subscribed'/>", TPresenceKind::kSubscribed, "", ""},
      {"<presence from='a@x' type='unsubscribe'/>", TPresenceKind::kUnsubscribe, "", ""},
      {"<presence from='a@x' type='unsubscribed'/>", TPresenceKind::kUnsubscribed, "", ""},
      {"<presence from='a@x' type='error'/>", TPresenceKind::kOther, "", ""},
      {"<presence from='a@x' type='probe'/>", TPresenceKind::kOther, "", ""},
  };
  for (const Case& c : cases) {
    const TPresenceFields p = ParsePresence(Parse(c.xml));
    EXPECT_EQ(p.kind, c.kind) << c.xml;
    EXPECT_EQ(p.show, c.show) << c.xml;
    EXPECT_EQ(p.status, c.status) << c.xml;
  }
}

TEST_F(XmppMap, StatusValuesAndShowMapBothWays) {
  struct Case {
    uint32_t status;
    const char* show;
    uint32_t back;  // the status the show reads back as
  };
  // Statuses 0 to 2 show nothing and read back as 0, and 3 is chat. Statuses 4 to 7 all show away,
  // which reads back only as 7, and 8 is xa. Statuses 9 and 10 show dnd, which reads back as 10.
  // The out-of-range value 0x80000001 shows nothing, just like 0.
  const Case cases[] = {
      {0, "", 0}, {1, "", 0}, {2, "", 0}, {3, "chat", 3}, {4, "away", 7}, {5, "away", 7}, {6, "away", 7},
      {7, "away", 7}, {8, "xa", 8}, {9, "dnd", 10}, {10, "dnd", 10}, {0x80000001u, "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShowFromStatus(c.status), c.show) << c.status;
    EXPECT_EQ(StatusFromShow(c.show), c.back) << c.status;
  }
  // An unknown show value reads back as kStatusOnline.
  EXPECT_EQ(StatusFromShow("nonsense"), kStatusOnline);
}

TEST_F(XmppMap, OwnPresenceCarriesShowAndText) {
  const TPresenceFields away = ParsePresence(Keep(BuildStatusPresence(ctx_, 7, "out")));
  EXPECT_EQ(away.kind, TPresenceKind::kAvailable);
  EXPECT_EQ(away.show, "away");
  EXPECT_EQ(away.status, "out");
  // With status 0 and empty text, the presence has neither a show child nor a status child.
  const std::string online = Text(Keep(BuildStatusPresence(ctx_, 0, "")));
  EXPECT_EQ(online.find("<show"), std::string::npos) << online;
  EXPECT_EQ(online.find("<status"), std::string::npos) << online;
}

TEST_F(XmppMap, DirectedPresenceGoesToTheBareJidWithItsType) {
  struct Case {
    TPresenceKind kind;
    const char* type;
  };
  const Case cases[] = {{TPresenceKind::kSubscribe, "subscribe"},
                        {TPresenceKind::kSubscribed, "subscribed"},
                        {TPresenceKind::kUnsubscribed, "unsubscribed"}};
  for (const Case& c : cases) {
    // The full JID b@x/res goes in. The built stanza is addressed to b@x and carries the reason as
    // its status.
    xmpp_stanza_t* p = Keep(BuildPresenceTo(ctx_, c.kind, "b@x/res", "why"));
    EXPECT_STREQ(xmpp_stanza_get_type(p), c.type);
    EXPECT_STREQ(xmpp_stanza_get_to(p), "b@x");
    EXPECT_EQ(ParsePresence(p).status, "why");
  }
}

TEST_F(XmppMap, OnlyPersonalMessagesWithABodyAreShown) {
  struct Case {
    const char* xml;
    bool shown;
  };
  // A body is required, and a missing type or type normal counts like chat. Groupchat and error
  // messages are not shown, and neither is a message without a from.
  const Case cases[] = {
      {"<message from='a@x/r' type='chat'><body>hi</body></message>", true},
      {"<message from='a@x/r'><body>hi</body></message>", true},
      {"<message from='a@x/r' type='normal'><body>hi</body></message>", true},
      {"<message from='a@x/r' type='chat'><composing xmlns='http://jabber.org/protocol/chatstates'/></message>",
       false},
      {"<message from='room@x/nick' type='groupchat'><body>hi</body></message>", false},
      {"<message from='a@x/r' type='error'><body>hi</body></message>", false},
      {"<message type='chat'><body>hi</body></message>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPersonalText(ParseMessage(Parse(c.xml))), c.shown) << c.xml;
}

TEST_F(XmppMap, ChatMessageRoundTripsWithMarkupInTheText) {
  // Markup characters, an ampersand, quotes and a two-byte UTF-8 sequence must survive escaping on
  // serialization and unescaping on parse.
  const std::string text = "<b>x</b> & \"y\" \xC3\xA4";
  xmpp_stanza_t* m = Keep(BuildChat(ctx_, "b@x/r", text, "m1"));
  EXPECT_STREQ(xmpp_stanza_get_type(m), "chat");
  // The recipient is cut to its bare JID.
  EXPECT_STREQ(xmpp_stanza_get_to(m), "b@x");
  // Through the wire form and back, as the peer would read it.
  const TMessageFields back = ParseMessage(Parse(Text(m)));
  EXPECT_EQ(back.body, text);
}

TEST(XmppJid, BareAndResource) {
  // Only the first slash splits the JID, so the resource keeps any later slash.
  EXPECT_EQ(BareJid("a@x/r/s"), "a@x");
  EXPECT_EQ(ResourceOf("a@x/r/s"), "r/s");
  EXPECT_EQ(BareJid("a@x"), "a@x");
  EXPECT_EQ(ResourceOf("a@x"), "");
}

TEST(XmppText, Utf16RoundTripsAndBadBytesBecomeReplacement) {
  // Each sample goes to the transport text form and back through ToUtf8 unchanged, the empty
  // string included.
  const std::string samples[] = {"", "plain", "\xC3\xA4\xE2\x82\xAC", "\xF0\x9F\x98\x80 emoji"};
  for (const std::string& s : samples) {
    TKrvText k(s);
    EXPECT_EQ(krvext::ToUtf8(k.Get()), s);
  }
  TKrvText emoji("\xF0\x9F\x98\x80");
  // KrvExtStrLen counts 16-bit units, so one four-byte UTF-8 character counts as 2.
  EXPECT_EQ(KrvExtStrLen(emoji.Get()), 2u);  // a surrogate pair
  TKrvText bad("a\xFF" "b");
  // The invalid byte 0xFF becomes the three-byte replacement sequence, while the bytes on either
  // side stay as they are.
  EXPECT_EQ(krvext::ToUtf8(bad.Get()), "a\xEF\xBF\xBD" "b");
  // Empty text becomes a null pointer, not an empty buffer.
  EXPECT_EQ(TKrvText("").Get(), nullptr);
}

TEST(XmppRecords, ContactListRecordHoldsEveryContact) {
  const std::vector<TContactFields> contacts = {{"a@x", "A", "G", 0, 1}, {"b@x", "", "", 0, 0}};
  TContactListRecord record(contacts);
  // Count matches the vector, each entry converts back to an equal TContactFields, and an empty
  // vector gives a count of 0.
  ASSERT_EQ(record.Get()->Count, 2);
  for (size_t i = 0; i < contacts.size(); ++i) EXPECT_EQ(ContactFromRecord(record.Get()->Contacts[i]), contacts[i]);
  EXPECT_EQ(TContactListRecord({}).Get()->Count, 0);
}

TEST(XmppRecords, PresenceMessageAndAuthRecords) {
  TPresenceRecord pres("a@x", 7, "lunch");
  EXPECT_EQ(krvext::ToUtf8(pres.Get()->Account), "a@x");
  EXPECT_EQ(pres.Get()->Status, 7u);
  EXPECT_EQ(krvext::ToUtf8(pres.Get()->StatusPicDesc), "lunch");
  TMsgRecord msg("a@x", 5, "hello");
  EXPECT_EQ(msg.Get()->MsgId, 5u);
  EXPECT_EQ(krvext::ToUtf8(msg.Get()->Text), "hello");
  // A message record is expected to carry AckRequest 0.
  EXPECT_EQ(msg.Get()->AckRequest, 0);
  TAuthRecord auth("a@x", "please", kAuthDenied);
  EXPECT_EQ(krvext::ToUtf8(auth.Get()->Reason), "please");
  EXPECT_EQ(auth.Get()->ReplyCode, kAuthDenied);
}

TEST(XmppSettings, TextPairs) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
    const char* ca;
  };
  // Keys are case-insensitive and trimmed, pairs split on ';' or line ends, unknown keys are
  // ignored, and a missing port stays 0. Port 0, a port above 65535, an empty host or text without
  // '=' make the call fail, and s is then expected at its defaults.
  const Case cases[] = {
      {"", true, "", 0, ""},
      {"server=127.0.0.1:5999", true, "127.0.0.1", 5999, ""},
      {"server=xmpp.example.org", true, "xmpp.example.org", 0, ""},
      {"cafile=/tmp/ca.pem;server=h:1", true, "h", 1, "/tmp/ca.pem"},
      {" Server = h:2 \r\nCAFile = /c.pem \n", true, "h", 2, "/c.pem"},
      {"unknown=1", true, "", 0, ""},
      {"server=h:0", false, "", 0, ""},
      {"server=h:99999", false, "", 0, ""},
      {"server=:5", false, "", 0, ""},
      {"no pair here", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    TXmppSettings s;
    EXPECT_EQ(ApplySettingsText(c.text, s), c.ok) << c.text;
    EXPECT_EQ(s.host, c.host) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_EQ(s.ca_file, c.ca) << c.text;
  }
}

}  // namespace
}  // namespace krvxmpp
