// One contact-list item, its properties and their rules.
//
// An item keeps its properties as one block of sTLDs in the order they are
// serialized (known properties in a fixed order, then the extra ones), so
// that writing the list, hashing it and sending it never re-encode anything.
// The few fields that lookups and presence read on every event (key,
// privacy, flags, transport id) are decoded once into plain members.
//
// What a client may send for each item type is one constant table per type
// (u_tarvo_cl_rules.cpp); ValidateItem applies it generically, and
// ResultCode turns its verdict into the code of the add, delete or update
// reply.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_base_types.h"
#include "core/u_tarvo_params.h"
#include "core/u_wtld_reader.h"

namespace korvel {

// ---- Item types and values ------------------------------------------------

constexpr bool IsItemType(uint16_t t) { return t >= kItemGroup && t <= kItemNote; }

// What the owner decided about a contact's account.
constexpr uint8_t kPrivacyNone = 0;
constexpr uint8_t kPrivacyVisible = 1;    // sees the owner even while Invisible (not Invisible for all)
constexpr uint8_t kPrivacyInvisible = 2;  // always sees the owner offline
constexpr uint8_t kPrivacyIgnore = 3;     // its messages and authorisation traffic are dropped; sees the owner offline
constexpr uint8_t kPrivacyIgnoreOutside = 4;  // as 3, and the owner gets no presence of it; top level only
constexpr uint8_t kPrivacyMax = kPrivacyIgnoreOutside;
constexpr uint8_t kNoteTypeMax = 4;

// ---- Properties -------------------------------------------------------------

// Property numbers are in core/u_tarvo_const.h.
constexpr uint16_t kPropExtraFirst = 0x8000;  // and above: kept verbatim

// Slots of the known properties, in the order they are written.
enum TProp : uint8_t {
  kSlotGroupName,
  kSlotAccount,
  kSlotContactName,
  kSlotPrivacy,
  kSlotNotAuthorised,
  kSlotGeneral,
  kSlotTransportId,
  kSlotTransportType,
  kSlotTransportAccount,
  kSlotTransportName,
  kSlotNoteName,
  kSlotNoteType,
  kSlotNoteText,
  kSlotNoteDate,
  kSlotNoteHash,
  kPropCount
};

enum class TPropKind : uint8_t {
  kText,   // UTF-8, any length the rules allow
  kFlag,   // no value
  kByte,   // 1 byte
  kDWord,  // 4 bytes big-endian
  kFixed,  // exactly `width` bytes
};

struct TPropInfo {
  uint16_t stld;
  TPropKind kind;
  uint8_t width;  // kFixed: the length; integers: their width
};
// Indexed by TProp.
extern const std::array<TPropInfo, kPropCount> kPropInfo;
// The slot of a known sTLD number, or kPropCount.
TProp SlotOf(uint16_t stld);
// Whether a value has the width its property needs.
bool WidthFits(TProp slot, size_t len);

// The properties of one item decoded from its sTLDs. Values are views into
// the bytes that were decoded (or into strings the caller keeps alive).
struct TItemData {
  std::array<std::string_view, kPropCount> value{};
  uint16_t present = 0;  // bit per slot
  std::vector<TStldItem> extras;  // 0x8000 and above, and what a stored list holds beyond the known

  bool Has(TProp p) const { return (present >> p) & 1u; }
  void Set(TProp p, std::string_view v) {
    value[p] = v;
    present = static_cast<uint16_t>(present | (1u << p));
  }
  void Clear(TProp p) {
    value[p] = {};
    present = static_cast<uint16_t>(present & ~(1u << p));
  }
};

// Decodes stored properties: known sTLDs of the right width take their slot
// (a repeated one keeps its last value); anything else is kept verbatim as an
// extra. Returns false when the block ends inside an sTLD (the broken tail is
// dropped, what came before is kept).
bool ReadItemData(std::string_view stlds, TItemData& out);
// Known properties in slot order (flags with length 0), then the extras in
// the order received.
std::string WriteItemData(const TItemData& d);

// ---- The item ---------------------------------------------------------------

struct TTarvoItem {
  uint16_t type = 0;
  uint32_t id = 0;
  uint32_t parent = 0;  // id of the group holding it; 0 = top level
  std::string props;    // the property sTLDs, in written order

  // Decoded from props by DecodeItem; never set them directly.
  std::string key;  // folded name of a group or note, folded account of a contact
  uint32_t transport_id = 0;
  uint8_t privacy = kPrivacyNone;
  bool not_authorised = false;  // the contact has not authorised the owner
  bool general = false;         // copied from the general contact list

  // Run time only: the status the owner last saw for this contact.
  uint32_t presence_status = kStatusOffline;

  uint32_t DataLength() const { return static_cast<uint32_t>(props.size()); }
  // The value of a property, when present.
  std::optional<std::string_view> Prop(uint16_t stld) const;
  // A text property, empty when absent.
  std::string_view Text(uint16_t stld) const { return Prop(stld).value_or(std::string_view()); }
  bool Has(uint16_t stld) const { return Prop(stld).has_value(); }
  TItemData Data() const;
};

// The fold used for every name lookup of the list (account names, group and
// note names): trimmed and lower-cased, as the server keys accounts.
std::string ClKey(std::string_view name);
// Recomputes the decoded members from props.
void DecodeItem(TTarvoItem& item);
// Replaces the properties and decodes them.
void SetItemData(TTarvoItem& item, const TItemData& d);

// ---- Verdicts and result codes ---------------------------------------------

// Why a change was refused. ResultCode gives the number each request answers.
enum class TClFault : uint8_t {
  kNone,
  kNoSuchItem,
  kBadType,
  kBadParent,         // not a group, or inside the moved group
  kTopLevelOnly,      // privacy 4 below a group
  kNotDeletable,      // general item, or the transport refused
  kTooLong,
  kGroupNotEmpty,
  kBlank,             // a required text blank
  kBlankGroupName,
  kAccountChanged,
  kLikeExists,
  kTooMany,
  kNothingToChange,
  kMissing,           // a required property missing
  kNoProps,
  kMalformed,
  kOtherTransportId,  // a transport id other than the item's
  kUnknownTransport,
  kNotAllowed,        // a change an owner may not make
  kTransport,         // transport missing, not running or refusing
  kCount
};

enum class TClOp : uint8_t { kAdd, kDelete, kUpdate };

uint16_t ResultCode(TClOp op, TClFault fault);

// ---- The transport side ------------------------------------------------------

// Operation announced in an item-changed notice, and asked of a transport.
enum class TItemOp : uint16_t { kAdded = 1, kDeleted = 2, kUpdated = 3 };

// A contact as a transport sees it.
struct TTranspContact {
  std::string Account;
  std::string Nick;
  std::string Group;  // name of the group holding it; empty at top level
  uint8_t PrivacyType = 0;
  uint8_t AuthFlag = 0;  // 1: not authorised
};

// What the list needs to ask of the transports. This base answers as if no
// transport ran at all; the extension manager overrides it.
class TClTransports {
 public:
  virtual ~TClTransports() = default;
  // A 16-byte transport type identifier names an installed transport.
  virtual bool KnownType(std::string_view /*ext_uuid*/) const { return false; }
  // The connection's client may add transport items (capability 8).
  virtual bool MayAddTransport() const { return false; }
  // Opens an instance for a transport item being added; false: refused.
  virtual bool OpenTransport(const TTarvoItem& /*transport*/) { return false; }
  // The transport item is being deleted.
  virtual void CloseTransport(const TTarvoItem& /*transport*/) {}
  // A contact of a transport is being added, changed or deleted; false when
  // the transport is not running, does not support the privacy type or
  // refuses.
  virtual bool ContactChange(TItemOp /*op*/, const TTarvoItem& /*transport*/,
                             const TTranspContact& /*contact*/) {
    return false;
  }
};

// ---- Validation --------------------------------------------------------------

// Validates the property sTLDs a client sent for a new item of type
// (current null) or as the new properties of current, with every rule that
// concerns the item alone (codes 3, 4, 6, 7, 8 and the like). On success out
// holds the item type, the normalised properties and their decoded members;
// its id and parent are left to the caller. The rules that involve the rest
// of the list (parent, uniqueness, transport item) are the list's, driven by
// TItemRules.
TClFault ValidateItem(uint16_t type, std::string_view stlds, const TTarvoItem* current,
                      const TTarvoParams& limits, const TClTransports& transports, TTarvoItem& out);

// The list-wide rules of an item type.
struct TItemRules {
  uint16_t type;
  uint32_t TTarvoParams::*count_limit;  // items of the type per list
  bool unique_key;                      // the key is unique among like items
  int16_t top_level_only_privacy;       // a privacy value allowed only at top level; -1: none
};
// Null for an invalid type.
const TItemRules* RulesFor(uint16_t type);

}  // namespace korvel
