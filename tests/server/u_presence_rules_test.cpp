#include "server/contacts/u_presence_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/u_tarvo_codes.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"

namespace korvel {
namespace {

// The fields of a block, in order, with typed lookups.
class TFields {
 public:
  static TFields Parse(std::string_view data) {
    TFields f;
    TWtldCursor cur(data);
    TWtldItem item;
    while (cur.Next(item)) f.items_.emplace_back(item.type, std::string(item.value));
    f.broken_ = !cur.Done();
    return f;
  }
  std::vector<uint32_t> Types() const {
    std::vector<uint32_t> t;
    for (const auto& [type, value] : items_) t.push_back(type);
    return t;
  }
  bool Has(uint32_t type) const { return Find(type) != nullptr; }
  std::string Text(uint32_t type) const {
    const std::string* v = Find(type);
    return v ? *v : std::string();
  }
  uint64_t Num(uint32_t type) const {
    uint64_t n = 0;
    for (unsigned char ch : Text(type)) n = n << 8 | ch;
    return n;
  }
  bool Broken() const { return broken_; }

 private:
  const std::string* Find(uint32_t type) const {
    for (const auto& [t, value] : items_) {
      if (t == type) return &value;
    }
    return nullptr;
  }
  std::vector<std::pair<uint32_t, std::string>> items_;
  bool broken_ = false;
};

constexpr auto kOn = TPresenceView::kOnline;
constexpr auto kOff = TPresenceView::kOffline;
constexpr auto kNone = TPresenceView::kNothing;

TTarvoItem Contact(uint8_t privacy, bool not_authorised = false, uint32_t transport_id = 0) {
  TTarvoItem item;
  item.type = kItemContact;
  item.id = 1;
  item.key = "subject";
  item.privacy = privacy;
  item.not_authorised = not_authorised;
  item.transport_id = transport_id;
  return item;
}

TEST(PresenceRules, EvaluationMatrix) {
  struct TCase {
    std::optional<uint8_t> observer_privacy;  // none: the observer does not list the subject
    bool not_authorised;
    uint8_t subject_privacy;  // of the subject's item for the observer (0: none)
    uint32_t status;
    TPresenceView want;
  };
  const TCase cases[] = {
      // The observer's own item decides whether anything happens at all.
      {std::nullopt, false, 0, kStatusOnline, kNone},
      {0, true, 0, kStatusOnline, kNone},
      {4, false, 0, kStatusOnline, kNone},
      {1, false, 0, kStatusOnline, kOn},
      {2, false, 0, kStatusAway, kOn},
      {3, false, 0, kStatusOnline, kOn},
      // No privacy: online unless invisible.
      {0, false, 0, kStatusOnline, kOn},
      {0, false, 0, kStatusDnd, kOn},
      {0, false, 0, kStatusDeveloperFirst, kOn},
      {0, false, 0, kStatusInvisible, kOff},
      {0, false, 0, kStatusInvisibleForAll, kOff},
      // Visible list: seen while invisible, not while invisible for all.
      {0, false, 1, kStatusOnline, kOn},
      {0, false, 1, kStatusInvisible, kOn},
      {0, false, 1, kStatusInvisibleForAll, kOff},
      // Invisible list and ignored: always offline.
      {0, false, 2, kStatusOnline, kOff},
      {0, false, 2, kStatusInvisible, kOff},
      {0, false, 3, kStatusOnline, kOff},
      {0, false, 4, kStatusFfc, kOff},
      {0, false, 4, kStatusInvisibleForAll, kOff},
      // A value no list holds changes nothing.
      {0, false, 5, kStatusOnline, kNone},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "observer " << (c.observer_privacy ? int(*c.observer_privacy) : -1)
                                    << " na " << c.not_authorised << " subject " << int(c.subject_privacy)
                                    << " status " << c.status);
    std::optional<TTarvoItem> item;
    if (c.observer_privacy) item = Contact(*c.observer_privacy, c.not_authorised);
    EXPECT_EQ(EvaluatePresence(item ? &*item : nullptr, c.subject_privacy, c.status), c.want);
  }
  // A transport contact never takes part in the presence of this server.
  TTarvoItem transport = Contact(0, false, 7);
  EXPECT_EQ(EvaluatePresence(&transport, 0, kStatusOnline), kNone);
}

TEST(PresenceRules, MaySeeMatchesTheEvaluation) {
  for (uint8_t p = 0; p <= kPrivacyMax; ++p) {
    for (uint32_t status : {kStatusOnline, kStatusInvisible, kStatusInvisibleForAll, kStatusAway,
                            kStatusDeveloperFirst}) {
      SCOPED_TRACE(testing::Message() << "privacy " << int(p) << " status " << status);
      TTarvoItem item = Contact(0);
      EXPECT_EQ(MaySeePresence(p, status), EvaluatePresence(&item, p, status) == kOn);
    }
  }
}

TStatusInfo FullRecord() {
  TStatusInfo s;
  s.AccountName = "alice";
  s.Status = kStatusAway;
  s.StatusName = "out";
  s.StatusPicNum = 5;
  s.StatusPicDesc = "coffee";
  s.Caps = NormalizeCapabilities(std::string("\x00\x06\x00\x01", 4));
  s.ClientType = 2;
  s.ClientName = "kclient";
  s.ClientVersion = std::string("\x00\x01\x00\x02\x00\x03\x00\x04", 8);
  s.ClientCode = 19;
  s.OnlineSince = kUnixEpochDays + 1;
  s.RegTime = kUnixEpochDays + 2;
  s.AvatarHash = std::string(16, 'h');
  s.Address = "127.0.0.5";
  s.ClientText1 = "one";
  s.ClientText2 = "two";
  s.ClientText3 = "three";
  s.TransportFlag = 1;
  s.TransportData = "tdata";
  s.TransportItemId = 9;
  return s;
}

TEST(PresenceRules, ContactOnlineFieldsFollowTheReceiverFlags) {
  TStatusInfo s = FullRecord();
  // Flags 3: name, version and text 1 but neither text 2 nor transport data.
  TFields all = TFields::Parse(ContactOnlineData(s, 3));
  EXPECT_EQ(all.Types(), (std::vector<uint32_t>{0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,
                                                 0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000F,
                                                 0x0011, 0x0013, 0x1001}));
  EXPECT_EQ(all.Text(0x0001), "alice");
  EXPECT_EQ(all.Num(0x0002), kStatusAway);
  EXPECT_EQ(all.Num(0x0004), 5u);
  EXPECT_EQ(all.Text(0x0005), "coffee");
  EXPECT_EQ(all.Text(0x0006), std::string("\x00\x01\x00\x06", 4));
  EXPECT_EQ(all.Num(0x0007), 2u);
  EXPECT_EQ(all.Num(0x000A), 86400u);
  EXPECT_EQ(all.Num(0x000B), 2u * 86400u);
  EXPECT_EQ(all.Text(0x0013), "three");

  // Flags 0: no client name, version or texts 1 and 2; text 3 still comes.
  TFields none = TFields::Parse(ContactOnlineData(s, 0));
  EXPECT_EQ(none.Types(), (std::vector<uint32_t>{0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,
                                                  0x000A, 0x000B, 0x000C, 0x000D, 0x0011, 0x0013, 0x1001}));

  // Every flag: text 2 and the transport data join.
  TFields every = TFields::Parse(ContactOnlineData(s, 0xF));
  EXPECT_TRUE(every.Has(0x0010));
  EXPECT_EQ(every.Text(0x0012), "tdata");
}

TEST(PresenceRules, ContactOnlineOfAFreshLogin) {
  // The record as login leaves it: only what is always sent, plus the dates.
  TStatusInfo s;
  s.AccountName = "bob";
  s.Status = kStatusOnline;
  s.ClientType = 1;
  s.OnlineSince = kUnixEpochDays + 3;
  TFields f = TFields::Parse(ContactOnlineData(s, 3));
  EXPECT_EQ(f.Types(), (std::vector<uint32_t>{0x0001, 0x0002, 0x0007, 0x000A}));

  // A picture id comes with the description after it; an avatar hash that
  // is not 16 bytes is left out.
  s.StatusPicId = std::string(16, 'p');
  s.StatusPicDesc = "pic";
  s.AvatarHash = "short";
  f = TFields::Parse(ContactOnlineData(s, 3));
  EXPECT_EQ(f.Types(), (std::vector<uint32_t>{0x0001, 0x0002, 0x0007, 0x000A, 0x000E, 0x0005}));
  EXPECT_EQ(f.Text(0x0005), "pic");
}

TEST(PresenceRules, OwnPresenceCountsTheClientInformation) {
  TOwnPresInfo info;
  info.AccountName = "Alice";
  info.RegTime = kUnixEpochDays + 1;
  info.OnlineSince = kUnixEpochDays + 2;
  info.Address = "127.0.0.1";
  TStatusInfo own;
  own.ClientType = 1;
  own.ClientCode = 19;
  own.DetailFlags = 3;
  own.Caps = NormalizeCapabilities(std::string("\x00\x02\x00\x01\x00\x02\x00\x00", 8));
  own.ClientName = "k";

  TFields f = TFields::Parse(OwnPresenceData(info, own));
  // No previous login yet, so neither its time nor its address.
  EXPECT_EQ(f.Types(), (std::vector<uint32_t>{0x0001, 0x0002, 0x0003, 0x0005, 0x0064}));
  const std::string block = f.Text(0x0064);
  ASSERT_GE(block.size(), 4u);
  EXPECT_EQ(LoadU32BE(block.data()), block.size() - 4);
  TFields c = TFields::Parse(std::string_view(block).substr(4));
  EXPECT_EQ(c.Types(), (std::vector<uint32_t>{0x0001, 0x0002, 0x0003, 0x0005, 0x0008}));
  // Zeros dropped, duplicates removed, sorted.
  EXPECT_EQ(c.Text(0x0001), std::string("\x00\x01\x00\x02", 4));

  info.PrevLoginTime = kUnixEpochDays + 0.5;
  info.PrevAddress = "127.0.0.2";
  f = TFields::Parse(OwnPresenceData(info, own));
  EXPECT_EQ(f.Types(), (std::vector<uint32_t>{0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0064}));
}

}  // namespace
}  // namespace korvel
