/*
 * Maps sTLD property numbers to fixed slots, turns an item's property bytes into slot values and
 * back, and derives an item's cached fields (privacy, flags, transport id, folded key) from those
 * bytes. It also turns refusals into per-request reply codes and validates client-sent properties
 * against per-type rule tables. ValidateItem works in four passes: the form of each sTLD,
 * presence, text length and stored form, then checks against the transports and the existing item.
 * Only after every pass succeeds does it write the item through SetItemData.
 */
#include "server/contacts/u_tarvo_cl_rules.h"

#include <iterator>

#include "core/u_tarvo_utils.h"

namespace korvel {

// Indexed by slot. Each row gives the sTLD number, its kind and, for byte, dword and fixed kinds,
// the exact width in bytes. Text rows carry 0 because any length fits. WriteItemData emits known
// properties in this row order.
const std::array<TPropInfo, kPropCount> kPropInfo = {{
    {kPropGroupName, TPropKind::kText, 0},
    {kPropAccount, TPropKind::kText, 0},
    {kPropContactName, TPropKind::kText, 0},
    {kPropPrivacy, TPropKind::kByte, 1},
    {kPropNotAuthorised, TPropKind::kFlag, 0},
    {kPropGeneral, TPropKind::kFlag, 0},
    {kPropTransportId, TPropKind::kDWord, 4},
    {kPropTransportType, TPropKind::kFixed, 16},
    {kPropTransportAccount, TPropKind::kText, 0},
    {kPropTransportName, TPropKind::kText, 0},
    {kPropNoteName, TPropKind::kText, 0},
    {kPropNoteType, TPropKind::kByte, 1},
    {kPropNoteText, TPropKind::kText, 0},
    {kPropNoteDate, TPropKind::kFixed, 8},
    {kPropNoteHash, TPropKind::kFixed, 16},
}};

// Any number that is not a known property gives kPropCount. ReadItemData then keeps that entry as
// an extra, while ValidateItem refuses it unless it lies in the extra range.
TProp SlotOf(uint16_t stld) {
  // The numbers fall in three short runs; a switch beats a search here
  // because every property of every item of a loaded list comes through.
  switch (stld) {
    case kPropGroupName: return kSlotGroupName;
    case kPropAccount: return kSlotAccount;
    case kPropContactName: return kSlotContactName;
    case kPropPrivacy: return kSlotPrivacy;
    case kPropNotAuthorised: return kSlotNotAuthorised;
    case kPropGeneral: return kSlotGeneral;
    case kPropTransportId: return kSlotTransportId;
    case kPropTransportType: return kSlotTransportType;
    case kPropTransportAccount: return kSlotTransportAccount;
    case kPropTransportName: return kSlotTransportName;
    case kPropNoteName: return kSlotNoteName;
    case kPropNoteType: return kSlotNoteType;
    case kPropNoteText: return kSlotNoteText;
    case kPropNoteDate: return kSlotNoteDate;
    case kPropNoteHash: return kSlotNoteHash;
    default: return kPropCount;
  }
}

// A text fits at any length, and a flag only when empty. Byte, dword and fixed kinds fit only at
// exactly their width: a 2-byte privacy value fails, so ReadItemData keeps it as an extra instead
// of the privacy property.
bool WidthFits(TProp slot, size_t len) {
  const TPropInfo& info = kPropInfo[slot];
  switch (info.kind) {
    case TPropKind::kText: return true;
    case TPropKind::kFlag: return len == 0;
    default: return len == info.width;
  }
}

// Known properties of the right width go to their slot, and everything else goes to extras in read
// order, so writing back loses no bytes. False means the stream ended inside an entry; what was
// read before that stays in out.
bool ReadItemData(std::string_view stlds, TItemData& out) {
  TStldCursor cur(stlds);
  TStldItem it;
  while (cur.Next(it)) {
    const TProp slot = SlotOf(it.type);
    if (slot != kPropCount && WidthFits(slot, it.value.size())) {
      out.Set(slot, it.value);
    } else {
      out.extras.push_back(it);
    }
  }
  return !cur.Broken();
}

// The first pass sums 4 header bytes plus the value of each entry, so the buffer is reserved once.
// Known slots are then written in slot order and extras after them, so a rewritten item may order
// its properties differently from the bytes it was read from.
std::string WriteItemData(const TItemData& d) {
  size_t size = 0;
  for (int p = 0; p < kPropCount; ++p) {
    if (d.Has(static_cast<TProp>(p))) size += 4 + d.value[p].size();
  }
  for (const TStldItem& e : d.extras) size += 4 + e.value.size();
  std::string out;
  out.reserve(size);
  for (int p = 0; p < kPropCount; ++p) {
    if (d.Has(static_cast<TProp>(p))) AppendStld(out, kPropInfo[p].stld, d.value[p]);
  }
  for (const TStldItem& e : d.extras) AppendStld(out, e.type, e.value);
  return out;
}

// Scans the raw bytes on each call and returns the first entry of that number whose width fits. A
// number that is not a known property has no width rule, so its first entry is returned whatever
// its size.
std::optional<std::string_view> TTarvoItem::Prop(uint16_t stld) const {
  TStldCursor cur(props);
  TStldItem it;
  while (cur.Next(it)) {
    if (it.type != stld) continue;
    // A stored value of the wrong width was kept as an extra: not the property.
    const TProp slot = SlotOf(stld);
    if (slot != kPropCount && !WidthFits(slot, it.value.size())) continue;
    return it.value;
  }
  return std::nullopt;
}

// Decodes the property bytes anew on each call; nothing is cached.
TItemData TTarvoItem::Data() const {
  TItemData d;
  ReadItemData(props, d);
  return d;
}

// Trims before lower-casing, so " Bob " and "bob" give the same key and index the same entry.
std::string ClKey(std::string_view name) { return LowerCase(Trim(name)); }

// Must follow every change to props, which SetItemData does. Reading the first privacy byte and
// four transport-id bytes relies on WidthFits having kept wrong-width values out of the slots. The
// key comes from the group name, account or note name by type, and is empty for transports.
void DecodeItem(TTarvoItem& item) {
  TItemData d;
  ReadItemData(item.props, d);
  item.privacy = d.Has(kSlotPrivacy) ? static_cast<uint8_t>(d.value[kSlotPrivacy][0]) : kPrivacyNone;
  item.not_authorised = d.Has(kSlotNotAuthorised);
  item.general = d.Has(kSlotGeneral);
  item.transport_id = d.Has(kSlotTransportId) ? LoadU32BE(d.value[kSlotTransportId].data()) : 0;
  switch (item.type) {
    case kItemGroup: item.key = ClKey(d.value[kSlotGroupName]); break;
    case kItemContact: item.key = ClKey(d.value[kSlotAccount]); break;
    case kItemNote: item.key = ClKey(d.value[kSlotNoteName]); break;
    default: item.key.clear(); break;
  }
}

void SetItemData(TTarvoItem& item, const TItemData& d) {
  item.props = WriteItemData(d);
  DecodeItem(item);
}

// ---- Result codes ----------------------------------------------------------

namespace {

struct TFaultCodes {
  TClFault fault;
  uint16_t add, del, upd;
};

// The reply codes per refusal. A few refusals never arise for some request
// (a delete has no properties); their cells repeat the nearest meaning.
constexpr TFaultCodes kFaultCodes[] = {
    {TClFault::kNone, 0, 0, 0},
    {TClFault::kNoSuchItem, 1, 1, 1},
    {TClFault::kBadType, 1, 1, 1},
    {TClFault::kBadParent, 2, 2, 2},
    {TClFault::kTopLevelOnly, 2, 2, 2},
    {TClFault::kNotDeletable, 2, 2, 2},
    {TClFault::kTooLong, 3, 3, 3},
    {TClFault::kGroupNotEmpty, 3, 3, 3},
    {TClFault::kBlank, 4, 4, 4},
    {TClFault::kBlankGroupName, 4, 4, 7},
    {TClFault::kAccountChanged, 4, 4, 4},
    {TClFault::kLikeExists, 5, 5, 5},
    {TClFault::kTooMany, 6, 6, 6},
    {TClFault::kNothingToChange, 6, 6, 6},
    {TClFault::kMissing, 7, 7, 6},
    {TClFault::kNoProps, 7, 7, 6},
    {TClFault::kMalformed, 8, 8, 7},
    {TClFault::kOtherTransportId, 7, 7, 7},
    {TClFault::kUnknownTransport, 8, 8, 8},
    {TClFault::kNotAllowed, 8, 8, 8},
    {TClFault::kTransport, 9, 2, 9},
};

// Checked at compile time because ResultCode indexes the table by the enum value: a fault added
// without its row, or a row out of order, fails the build.
constexpr bool FaultTableInOrder() {
  if (std::size(kFaultCodes) != static_cast<size_t>(TClFault::kCount)) return false;
  for (size_t i = 0; i < std::size(kFaultCodes); ++i) {
    if (static_cast<size_t>(kFaultCodes[i].fault) != i) return false;
  }
  return true;
}
static_assert(FaultTableInOrder(), "one row per fault, in enum order");

}  // namespace

// The same fault can map to different codes per request: kBlankGroupName gives 4 on add but 7 on
// update, and kTransport gives 2 on delete. The final return is reached only for an op value
// outside the enum.
uint16_t ResultCode(TClOp op, TClFault fault) {
  const TFaultCodes& row = kFaultCodes[static_cast<size_t>(fault)];
  switch (op) {
    case TClOp::kAdd: return row.add;
    case TClOp::kDelete: return row.del;
    case TClOp::kUpdate: return row.upd;
  }
  return row.add;
}

// ---- Property rules ----------------------------------------------------------

namespace {

enum class TUse : uint8_t {
  kForbidden,  // sending it is malformed
  kOptional,
  kRequired,
  kMatchItem,  // update: present exactly when the item has it, with the same value
};

enum class TTextRule : uint8_t {
  kAsIs,
  kNotBlank,   // kept as sent; blank after trimming is refused
  kTrim,       // stored trimmed; empty is refused
  kTrimLower,  // stored trimmed and lower-cased; empty is refused
  kDropBlank,  // dropped when blank
};

// One rule per property a type accepts; a property sent without a rule for that type is malformed.
// limit is a member pointer into the live limits, so each validation uses the current value.
struct TPropRule {
  TProp slot;
  TUse add = TUse::kOptional;
  TUse update = TUse::kOptional;
  uint32_t TTarvoParams::*limit = nullptr;  // most bytes of a text
  TTextRule text = TTextRule::kAsIs;
  TClFault blank = TClFault::kBlank;
  uint8_t max_value = 0xFF;  // a byte property: 0 to max_value
  bool nonzero = false;      // a dword property: 0 is malformed
  bool known_transport = false;
  TClFault differs = TClFault::kNone;   // update: the value may not change; this when it does
  TClFault presence = TClFault::kNone;  // update kMatchItem: given or missing unlike the item
};

// A group name is kept as sent, untrimmed, but a blank one is refused with kBlankGroupName.
constexpr TPropRule kGroupRules[] = {
    {.slot = kSlotGroupName, .add = TUse::kRequired, .update = TUse::kRequired,
     .limit = &TTarvoParams::MaxGroupNameLen, .text = TTextRule::kNotBlank,
     .blank = TClFault::kBlankGroupName},
};

// The account is stored folded and may not change on update; "Bob" and "bob" compare equal. On
// update, the not-authorised, general and transport-id properties must be present exactly when the
// item has them, else kNotAllowed. A transport id of 0 is malformed, and a different one gives
// kOtherTransportId.
constexpr TPropRule kContactRules[] = {
    {.slot = kSlotAccount, .add = TUse::kRequired, .update = TUse::kRequired,
     .limit = &TTarvoParams::MaxContactAccNameLen, .text = TTextRule::kTrimLower,
     .differs = TClFault::kAccountChanged},
    {.slot = kSlotContactName, .add = TUse::kRequired, .update = TUse::kRequired,
     .limit = &TTarvoParams::MaxContactNameLen, .text = TTextRule::kNotBlank},
    {.slot = kSlotPrivacy, .add = TUse::kRequired, .update = TUse::kRequired, .max_value = kPrivacyMax},
    {.slot = kSlotNotAuthorised, .add = TUse::kRequired, .update = TUse::kMatchItem,
     .presence = TClFault::kNotAllowed},
    // Only the server marks general items.
    {.slot = kSlotGeneral, .add = TUse::kForbidden, .update = TUse::kMatchItem,
     .presence = TClFault::kNotAllowed},
    {.slot = kSlotTransportId, .add = TUse::kOptional, .update = TUse::kMatchItem, .nonzero = true,
     .differs = TClFault::kOtherTransportId, .presence = TClFault::kNotAllowed},
};

// The transport type is checked against the running transports only when adding. Afterwards
// neither the type nor the account may change, while the shown name may.
constexpr TPropRule kTransportRules[] = {
    {.slot = kSlotTransportType, .add = TUse::kRequired, .update = TUse::kRequired,
     .known_transport = true, .differs = TClFault::kNotAllowed},
    {.slot = kSlotTransportAccount, .add = TUse::kRequired, .update = TUse::kRequired,
     .limit = &TTarvoParams::MaxContactAccNameLen, .text = TTextRule::kNotBlank,
     .differs = TClFault::kNotAllowed},
    {.slot = kSlotTransportName, .add = TUse::kRequired, .update = TUse::kRequired,
     .limit = &TTarvoParams::MaxContactNameLen, .text = TTextRule::kNotBlank},
};

// A blank note text is dropped rather than refused. The date and hash are fixed-width values
// accepted as sent.
constexpr TPropRule kNoteRules[] = {
    {.slot = kSlotGeneral, .add = TUse::kForbidden, .update = TUse::kMatchItem,
     .presence = TClFault::kNotAllowed},
    {.slot = kSlotNoteName, .add = TUse::kRequired, .update = TUse::kRequired,
     .limit = &TTarvoParams::MaxNoteNameLen, .text = TTextRule::kTrim},
    {.slot = kSlotNoteType, .add = TUse::kRequired, .update = TUse::kRequired, .max_value = kNoteTypeMax},
    {.slot = kSlotNoteText, .limit = &TTarvoParams::MaxNoteTextLen, .text = TTextRule::kDropBlank},
    {.slot = kSlotNoteDate},
    {.slot = kSlotNoteHash},
};

struct TTypeTable {
  TItemRules list;
  std::span<const TPropRule> props;
};

// TableFor indexes these rows by type minus kItemGroup, so they must follow the item type numbers.
constexpr TTypeTable kTypeTables[] = {
    {{kItemGroup, &TTarvoParams::MaxGroupsCount, true, -1}, kGroupRules},
    {{kItemContact, &TTarvoParams::MaxContactsCount, true, kPrivacyIgnoreOutside}, kContactRules},
    {{kItemTransport, &TTarvoParams::MaxTranspCountPerAcc, false, -1}, kTransportRules},
    {{kItemNote, &TTarvoParams::MaxNotesCount, true, -1}, kNoteRules},
};

const TTypeTable* TableFor(uint16_t type) {
  return IsItemType(type) ? &kTypeTables[type - kItemGroup] : nullptr;
}

const TPropRule* FindRule(std::span<const TPropRule> rules, TProp slot) {
  for (const TPropRule& r : rules) {
    if (r.slot == slot) return &r;
  }
  return nullptr;
}

// A value in the form its rule stores it, so that a stored list that
// predates a rule still compares equal.
std::string Normal(const TPropRule& rule, std::string_view v) {
  switch (rule.text) {
    case TTextRule::kTrim: return Trim(v);
    case TTextRule::kTrimLower: return ClKey(v);
    default: return std::string(v);
  }
}

}  // namespace

const TItemRules* RulesFor(uint16_t type) {
  const TTypeTable* t = TableFor(type);
  return t ? &t->list : nullptr;
}

// A null current means an add. The first failing check decides the fault, and out is written only
// when every check passes.
TClFault ValidateItem(uint16_t type, std::string_view stlds, const TTarvoItem* current,
                      const TTarvoParams& limits, const TClTransports& transports, TTarvoItem& out) {
  const TTypeTable* table = TableFor(type);
  if (!table) return TClFault::kBadType;
  if (stlds.empty()) return TClFault::kNoProps;
  const bool adding = current == nullptr;

  // 1. The form of every sTLD.
  TItemData d;
  TStldCursor cur(stlds);
  TStldItem it;
  while (cur.Next(it)) {
    // Numbers at or above kPropExtraFirst are stored verbatim, bounded only by the configured
    // count and size per item.
    if (it.type >= kPropExtraFirst) {
      if (d.extras.size() >= limits.ExtPropsPerItem || it.value.size() > limits.ExtPropSize) {
        return TClFault::kMalformed;
      }
      d.extras.push_back(it);
      continue;
    }
    const TProp slot = SlotOf(it.type);
    const TPropRule* rule = slot == kPropCount ? nullptr : FindRule(table->props, slot);
    // Both a number with no rule for this type and a known property of the wrong width are
    // malformed here, unlike ReadItemData, which would keep either as an extra.
    if (!rule || !WidthFits(slot, it.value.size())) return TClFault::kMalformed;
    if ((adding ? rule->add : rule->update) == TUse::kForbidden) return TClFault::kMalformed;
    const TPropKind kind = kPropInfo[slot].kind;
    // Reading value[0] is safe because WidthFits has already required exactly one byte.
    if (kind == TPropKind::kByte && static_cast<uint8_t>(it.value[0]) > rule->max_value) {
      return TClFault::kMalformed;
    }
    if (kind == TPropKind::kDWord && rule->nonzero && LoadU32BE(it.value.data()) == 0) {
      return TClFault::kMalformed;
    }
    d.Set(slot, it.value);  // a repeated property keeps its last value
  }
  if (cur.Broken()) return TClFault::kMalformed;

  // 2. Presence.
  for (const TPropRule& rule : table->props) {
    const TUse use = adding ? rule.add : rule.update;
    const bool has = d.Has(rule.slot);
    if (use == TUse::kRequired && !has) return TClFault::kMissing;
    if (use == TUse::kMatchItem && has != current->Has(kPropInfo[rule.slot].stld)) return rule.presence;
  }

  // 3. Texts: length as sent, then blank, then the stored form.
  std::array<std::string, kPropCount> owned;
  for (const TPropRule& rule : table->props) {
    if (!d.Has(rule.slot) || kPropInfo[rule.slot].kind != TPropKind::kText) continue;
    std::string_view v = d.value[rule.slot];
    // The length is checked on the bytes as sent, before sanitising or trimming. With a limit of
    // 32, a 40-byte name is refused even when trailing spaces would bring it under.
    if (rule.limit && v.size() > limits.*rule.limit) return TClFault::kTooLong;
    // Sanitised and normalised copies live in owned, so every view put back into d stays valid
    // until SetItemData copies it.
    if (!IsValidUtf8(v)) v = owned[rule.slot] = SanitizeUtf8(v);
    switch (rule.text) {
      case TTextRule::kAsIs: break;
      case TTextRule::kNotBlank:
        if (Trim(v).empty()) return rule.blank;
        break;
      case TTextRule::kTrim:
      case TTextRule::kTrimLower:
        // kTrimLower turns " Bob@X " into "bob@x"; a value that trims to nothing is then refused.
        owned[rule.slot] = Normal(rule, v);
        v = owned[rule.slot];
        if (v.empty()) return rule.blank;
        break;
      case TTextRule::kDropBlank:
        if (Trim(v).empty()) {
          d.Clear(rule.slot);
          // Skips the Set below, so the dropped text stays cleared.
          continue;
        }
        break;
    }
    d.Set(rule.slot, v);
  }

  // 4. Values checked against the transports and against the item.
  for (const TPropRule& rule : table->props) {
    if (!d.Has(rule.slot)) continue;
    const std::string_view v = d.value[rule.slot];
    // Once added, an item keeps its type even if that transport goes away.
    if (adding && rule.known_transport && !transports.KnownType(v)) return TClFault::kUnknownTransport;
    // Old and new values are compared in stored form, so an older untrimmed value still matches.
    // An item missing the property counts as changed.
    if (!adding && rule.differs != TClFault::kNone) {
      const std::optional<std::string_view> old = current->Prop(kPropInfo[rule.slot].stld);
      if (!old || Normal(rule, *old) != Normal(rule, v)) return rule.differs;
    }
  }

  // out is touched only here, so a refused request leaves it as it was.
  out.type = type;
  SetItemData(out, d);
  return TClFault::kNone;
}

}  // namespace korvel
