/*
 * Holds the general contact list as a flat vector of groups and contacts linked by parent id, each
 * with typed properties, and converts it to and from its binary form. Load replaces the list only
 * when the whole input parses. The add and rename methods refuse blank names, duplicate group
 * names without case, duplicate contact accounts and parents that are not groups. Move and Delete
 * walk parent chains through Inside.
 */
#include "console/core/u_gen_cl.h"

#include <algorithm>
#include <set>

#include "core/u_tarvo_utils.h"

namespace korvel::adm {

namespace {

constexpr uint16_t kPropGroupName = 0x0001;
constexpr uint16_t kPropAccount = 0x0002;
constexpr uint16_t kPropContactName = 0x0003;
constexpr uint16_t kPropPrivacy = 0x0004;
// Extra properties keep the order they came in, after the known ones.
constexpr uint16_t kFirstExtraProp = 0x8000;

// Every extra type maps to one key, so the stable sort orders known properties by type and leaves
// extras in arrival order after them.
uint16_t SortKey(uint16_t type) { return type >= kFirstExtraProp ? kFirstExtraProp : type; }

}  // namespace

const std::string* TGenClItem::Prop(uint16_t t) const {
  for (const TGenClProp& p : props) {
    if (p.type == t) return &p.value;
  }
  return nullptr;
}

void TGenClItem::SetProp(uint16_t t, std::string value) {
  for (TGenClProp& p : props) {
    if (p.type == t) {
      p.value = std::move(value);
      return;
    }
  }
  props.push_back({t, std::move(value)});
  // Sorting happens only on append, so replacing a value keeps its place; properties read by Load
  // are not re-sorted.
  std::stable_sort(props.begin(), props.end(),
                   [](const TGenClProp& a, const TGenClProp& b) { return SortKey(a.type) < SortKey(b.type); });
}

std::string TGenClItem::Name() const {
  const std::string* v = Prop(type == kGenClGroup ? kPropGroupName : kPropContactName);
  return v ? *v : std::string();
}

std::string TGenClItem::Account() const {
  const std::string* v = Prop(kPropAccount);
  return v ? *v : std::string();
}

bool TGenCL::Load(std::string_view bytes) {
  items_.clear();
  TByteStream st{bytes};
  // With fewer than 4 bytes, an empty input is a valid empty list and anything else is refused.
  if (st.Remaining() < 4) return bytes.empty();
  const uint32_t count = StreamU32(st);
  std::vector<TGenClItem> items;
  for (uint32_t i = 0; i < count; ++i) {
    // Each item starts with a 14-byte head: 2-byte type, 4-byte id, 4-byte parent and the 4-byte
    // length of its property block.
    if (st.Remaining() < 14) return false;
    TGenClItem item;
    item.type = StreamU16(st);
    item.id = StreamU32(st);
    item.parent = StreamU32(st);
    // An item naming itself as parent is placed at top level.
    if (item.parent == item.id) item.parent = 0;
    const uint32_t len = StreamU32(st);
    if (st.Remaining() < len) return false;
    const std::string props_data = StreamBytes(st, len);
    TByteStream ps{props_data};
    // The block is a run of 2-byte type, 2-byte length and value. Leftover bytes too few for a
    // head fail the load, as does a value running past the end.
    while (ps.Remaining() >= 4) {
      const uint16_t type = StreamU16(ps);
      const uint16_t plen = StreamU16(ps);
      if (ps.Remaining() < plen) return false;
      item.props.push_back({type, StreamBytes(ps, plen)});
    }
    if (ps.Remaining() != 0) return false;
    items.push_back(std::move(item));
  }
  // The list is replaced only here, so a failed load leaves it empty, as cleared above, never
  // partly filled.
  items_ = std::move(items);
  return true;
}

std::string TGenCL::Serialize() const {
  std::string out = DWordToBytes(static_cast<uint32_t>(items_.size()));
  for (const TGenClItem& item : items_) {
    std::string props;
    for (const TGenClProp& p : item.props) AppendStld(props, p.type, p.value);
    out += WordToBytes(item.type);
    out += DWordToBytes(item.id);
    out += DWordToBytes(item.parent);
    out += DWordToBytes(static_cast<uint32_t>(props.size()));
    out += props;
  }
  return out;
}

std::string TGenCL::Digest() const { return Md5(Serialize()); }

const TGenClItem* TGenCL::Find(uint32_t id) const {
  for (const TGenClItem& item : items_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

const TGenClItem* TGenCL::FindGroup(std::string_view name) const {
  for (const TGenClItem& item : items_) {
    if (item.type == kGenClGroup && SameTextNoCase(item.Name(), name)) return &item;
  }
  return nullptr;
}

const TGenClItem* TGenCL::FindContact(std::string_view account) const {
  for (const TGenClItem& item : items_) {
    if (item.type == kGenClContact && SameTextNoCase(item.Account(), account)) return &item;
  }
  return nullptr;
}

bool TGenCL::IsGroup(uint32_t id) const {
  const TGenClItem* item = Find(id);
  return item != nullptr && item->type == kGenClGroup;
}

bool TGenCL::Inside(uint32_t id, uint32_t ancestor) const {
  // Bounded by the item count, so a damaged list with a parent loop ends too.
  for (size_t steps = 0; steps <= items_.size() && id != 0; ++steps) {
    // An id counts as inside itself. So Move refuses an item as its own parent, and Delete removes
    // each listed id along with its descendants.
    if (id == ancestor) return true;
    const TGenClItem* item = Find(id);
    if (item == nullptr) return false;
    id = item->parent;
  }
  return false;
}

uint32_t TGenCL::NewId() const {
  std::set<uint32_t> used;
  for (const TGenClItem& item : items_) used.insert(item.id);
  // The search starts past the item count and skips used ids and 0, wrapping at the top. Ids 1, 2
  // and 4 give a start of 4, which is taken, so 5.
  uint32_t id = static_cast<uint32_t>(items_.size()) + 1;
  while (id == 0 || used.count(id) != 0) id = id == 0xFFFFFFFFu ? 1 : id + 1;
  return id;
}

TGenClResult TGenCL::AddGroup(std::string_view name, uint32_t parent, uint32_t* id) {
  const std::string n = Trim(name);
  // Checks run in order: blank, duplicate name, bad parent. A parent of 0 puts the group at top
  // level.
  if (n.empty()) return TGenClResult::kBlank;
  if (FindGroup(n) != nullptr) return TGenClResult::kExists;
  if (parent != 0 && !IsGroup(parent)) return TGenClResult::kBadParent;
  TGenClItem item{kGenClGroup, NewId(), parent, {}};
  item.SetProp(kPropGroupName, n);
  if (id) *id = item.id;
  items_.push_back(std::move(item));
  return TGenClResult::kOk;
}

TGenClResult TGenCL::AddContact(std::string_view account, std::string_view name, uint32_t parent, uint32_t* id) {
  // The account is stored in lower case, and a blank name falls back to it. Adding " Bob " with no
  // name stores bob as both.
  const std::string acc = LowerCase(Trim(account));
  std::string n = Trim(name);
  if (acc.empty()) return TGenClResult::kBlank;
  if (n.empty()) n = acc;
  if (FindContact(acc) != nullptr) return TGenClResult::kExists;
  if (parent != 0 && !IsGroup(parent)) return TGenClResult::kBadParent;
  TGenClItem item{kGenClContact, NewId(), parent, {}};
  item.SetProp(kPropAccount, acc);
  item.SetProp(kPropContactName, n);
  item.SetProp(kPropPrivacy, std::string(1, '\0'));
  if (id) *id = item.id;
  items_.push_back(std::move(item));
  return TGenClResult::kOk;
}

TGenClResult TGenCL::RenameGroup(uint32_t id, std::string_view name) {
  const std::string n = Trim(name);
  auto it = std::find_if(items_.begin(), items_.end(), [&](const TGenClItem& i) { return i.id == id; });
  // A missing id or a non-group is reported before a blank name. Renaming a group to its own name
  // succeeds.
  if (it == items_.end() || it->type != kGenClGroup) return TGenClResult::kNotFound;
  if (n.empty()) return TGenClResult::kBlank;
  const TGenClItem* same = FindGroup(n);
  if (same != nullptr && same->id != id) return TGenClResult::kExists;
  it->SetProp(kPropGroupName, n);
  return TGenClResult::kOk;
}

TGenClResult TGenCL::RenameContact(uint32_t id, std::string_view name) {
  const std::string n = Trim(name);
  auto it = std::find_if(items_.begin(), items_.end(), [&](const TGenClItem& i) { return i.id == id; });
  if (it == items_.end() || it->type != kGenClContact) return TGenClResult::kNotFound;
  if (n.empty()) return TGenClResult::kBlank;
  it->SetProp(kPropContactName, n);
  return TGenClResult::kOk;
}

TGenClResult TGenCL::Move(uint32_t id, uint32_t parent) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const TGenClItem& i) { return i.id == id; });
  if (it == items_.end()) return TGenClResult::kNotFound;
  // The new parent must be a group and must be neither the item nor beneath it, since either would
  // make a parent loop.
  if (parent != 0 && (!IsGroup(parent) || Inside(parent, id))) return TGenClResult::kBadParent;
  it->parent = parent;
  return TGenClResult::kOk;
}

void TGenCL::Delete(const std::vector<uint32_t>& ids) {
  std::vector<uint32_t> doomed;
  for (const TGenClItem& item : items_) {
    for (uint32_t id : ids) {
      // An item is removed when its parent chain reaches any listed id; ids not in the list remove
      // nothing.
      if (Inside(item.id, id)) {
        doomed.push_back(item.id);
        break;
      }
    }
  }
  std::erase_if(items_, [&](const TGenClItem& i) {
    return std::find(doomed.begin(), doomed.end(), i.id) != doomed.end();
  });
}

}  // namespace korvel::adm
