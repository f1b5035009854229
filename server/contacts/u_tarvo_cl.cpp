/*
 * Holds one account's contact list in memory and keeps its serialized form in step with every
 * change. Each item is owned by items_, and by_id_ plus separate key maps for groups, server
 * contacts and transport contacts point into it. data_ caches the serialized bytes, and its MD5
 * hash is computed lazily. Client requests validate the change, consult transports where needed,
 * change the items and then Publish directly. Changes made by the server send a notice for each
 * item and then call Changed, which holds back publishing until the outermost EndBatch. At login,
 * LoadAtLogin reads the stored record and merges in the general list; the free functions read and
 * write the format, which is a 4-byte count followed by items, each with a 14-byte header.
 */
#include "server/contacts/u_tarvo_cl.h"

#include "core/u_file_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

// The header is u16 type, u32 id, u32 parent and u32 props length: 14 bytes in all.
constexpr size_t kItemHeaderSize = 2 + 4 + 4 + 4;
// Supplies the single zero byte used to reset a privacy value to none.
constexpr char kZeroByte[1] = {0};

// Decodes the props, sets or clears one empty slot and re-encodes them. When the slot is already
// in the wanted state, the props are left byte-for-byte untouched.
void SetFlag(TTarvoItem& item, TProp slot, bool on) {
  TItemData d = item.Data();
  if (d.Has(slot) == on) return;
  if (on) {
    d.Set(slot, {});
  } else {
    d.Clear(slot);
  }
  SetItemData(item, d);
}

}  // namespace

// ---- Serialized form ---------------------------------------------------------

TClRead ReadContactList(std::string_view bytes, TClItems& items) {
  // The output is cleared first, so every unreadable result leaves it empty and never returns a
  // partial list.
  items.clear();
  if (bytes.size() < 4) return TClRead::kUnreadable;
  const uint32_t count = LoadU32BE(bytes.data());
  size_t pos = 4;
  // The count comes from outside: reserve no more than the bytes can hold.
  items.reserve(std::min<size_t>(count, (bytes.size() - pos) / kItemHeaderSize));
  std::unordered_set<uint32_t> ids;
  bool repaired = false;
  for (uint32_t i = 0; i < count; ++i) {
    // A list that ends inside an item header or inside the props is unreadable as a whole; the
    // items read so far are discarded.
    if (bytes.size() - pos < kItemHeaderSize) {
      items.clear();
      return TClRead::kUnreadable;
    }
    const char* h = bytes.data() + pos;
    const uint16_t type = LoadU16BE(h);
    const uint32_t id = LoadU32BE(h + 2);
    uint32_t parent = LoadU32BE(h + 6);
    const uint32_t len = LoadU32BE(h + 10);
    pos += kItemHeaderSize;
    if (len > bytes.size() - pos) {
      items.clear();
      return TClRead::kUnreadable;
    }
    const std::string_view props = bytes.substr(pos, len);
    pos += len;
    // Ids key every lookup: an item without a valid type or a unique,
    // non-zero id cannot be addressed and is dropped.
    if (!IsItemType(type) || id == 0 || !ids.insert(id).second) {
      repaired = true;
      continue;
    }
    // An item that names itself as its parent is moved to the top level without being counted as a
    // repair.
    if (parent == id) parent = 0;
    auto item = std::make_unique<TTarvoItem>();
    item->type = type;
    item->id = id;
    item->parent = parent;
    TItemData d;
    // Props that fail to decode still keep what was read of them, and the list is reported as
    // repaired.
    if (!ReadItemData(props, d)) repaired = true;
    SetItemData(*item, d);
    items.push_back(std::move(item));
  }
  // Bytes left after the counted items also count as a repair, so that Load rewrites the list
  // instead of keeping those bytes.
  if (pos != bytes.size()) repaired = true;
  return repaired ? TClRead::kRepaired : TClRead::kOk;
}

// Works in two passes: the first sums the exact size and the second fills the buffer through a raw
// pointer, so the buffer never reallocates midway.
void WriteContactList(const TClItems& items, std::string& out) {
  size_t size = 4;
  for (const auto& it : items) size += kItemHeaderSize + it->props.size();
  // Overwrites in place: a large list is rewritten after every change, and
  // a fresh buffer each time costs more in page faults than the copying.
  out.resize(size);
  char* p = out.data();
  StoreU32BE(p, static_cast<uint32_t>(items.size()));
  p += 4;
  for (const auto& it : items) {
    StoreU16BE(p, it->type);
    StoreU32BE(p + 2, it->id);
    StoreU32BE(p + 6, it->parent);
    StoreU32BE(p + 10, it->DataLength());
    p += kItemHeaderSize;
    std::memcpy(p, it->props.data(), it->props.size());
    p += it->props.size();
  }
}

std::string WriteContactList(const TClItems& items) {
  std::string out;
  WriteContactList(items, out);
  return out;
}

std::string ItemChangedData(TItemOp op, const TTarvoItem& item) {
  std::string out;
  // The reserve assumes five field headers of 8 bytes each, plus the values: two words, two dwords
  // and the props.
  out.reserve(5 * 8 + 2 + 2 + 4 + 4 + item.props.size());
  AppendWtld(out, 1, WordToBytes(static_cast<uint16_t>(op)));
  AppendWtld(out, 2, WordToBytes(item.type));
  AppendWtld(out, 3, DWordToBytes(item.id));
  AppendWtld(out, 4, DWordToBytes(item.parent));
  AppendWtld(out, 5, item.props);
  return out;
}

// ---- Construction, content ---------------------------------------------------

TTarvoCL::TTarvoCL(const TServerParams& params, TClEvents* events, TClTransports* transports)
    : params_(params), events_(events), transports_(transports ? transports : &no_transports_) {
  // Starts out as the serialized empty list, so Data and Hash can be used before any Load.
  data_ = Serialize();
}

TClRead TTarvoCL::Load(std::string_view bytes) {
  const TClRead r = ReadContactList(bytes, items_);
  // The indexes must be rebuilt because ReadContactList replaced every item they pointed to.
  RebuildIndexes();
  // A clean read keeps the input bytes exactly, so the hash matches what was stored. A repaired or
  // unreadable read is serialized again from the items that survived.
  data_ = r == TClRead::kOk ? std::string(bytes) : Serialize();
  hash_valid_ = false;
  dirty_ = false;
  return r;
}

const std::string& TTarvoCL::Hash() const {
  // The cache is invalidated by Publish, Load and LoadAtLogin; any other writer of data_ must also
  // clear hash_valid_.
  if (!hash_valid_) {
    hash_ = Md5(data_);
    hash_valid_ = true;
  }
  return hash_;
}

// Rewrites data_ in place, invalidates the hash, clears dirty_ and reports the whole new list.
void TTarvoCL::Publish() {
  WriteContactList(items_, data_);
  hash_valid_ = false;
  dirty_ = false;
  if (events_) events_->ListChanged(data_);
}

void TTarvoCL::Changed() {
  // Inside a batch the change is only marked dirty, and EndBatch publishes once for the whole
  // batch.
  if (batch_depth_ > 0) {
    dirty_ = true;
  } else {
    Publish();
  }
}

void TTarvoCL::Notify(TItemOp op, const TTarvoItem& item) {
  // Per-item notices go out at once, even inside a batch; only the whole-list report is deferred.
  if (events_) events_->Notice(kClItemChanged, ItemChangedData(op, item));
}

// ---- Indexes -------------------------------------------------------------------

TTarvoCL::TKeyMap* TTarvoCL::KeyMapOf(const TTarvoItem& item) {
  // Groups are keyed by name and contacts by account, with transport contacts kept in their own
  // map. Notes and other types have no map.
  switch (item.type) {
    case kItemGroup: return &groups_;
    case kItemContact: return item.transport_id ? &transport_contacts_ : &contacts_;
    default: return nullptr;  // notes are few: found by a scan
  }
}

std::string TTarvoCL::MapKey(const TTarvoItem& item) {
  // A transport contact's key is prefixed with its 4-byte transport id, so one account reached
  // through two transports gives two distinct keys. For example, transport 7 and key "abc" give 00
  // 00 00 07 followed by "abc".
  if (item.type != kItemContact || item.transport_id == 0) return item.key;
  return DWordToBytes(item.transport_id) + item.key;
}

void TTarvoCL::IndexKey(TTarvoItem& item) {
  // A stored list may hold two like items; the first in list order answers.
  if (TKeyMap* m = KeyMapOf(item)) m->try_emplace(MapKey(item), &item);
}

// Removes the entry only when it points to this very item. It then promotes the next like item in
// list order, so a duplicate kept in the list stays findable. This takes a linear scan.
void TTarvoCL::UnindexKey(TTarvoItem& item) {
  TKeyMap* m = KeyMapOf(item);
  if (!m) return;
  const std::string key = MapKey(item);
  auto it = m->find(key);
  if (it == m->end() || it->second != &item) return;
  m->erase(it);
  for (auto& other : items_) {
    if (other.get() != &item && KeyMapOf(*other) == m && MapKey(*other) == key) {
      m->emplace(key, other.get());
      return;
    }
  }
}

void TTarvoCL::RebuildIndexes() {
  by_id_.clear();
  groups_.clear();
  contacts_.clear();
  transport_contacts_.clear();
  counts_ = {};
  by_id_.reserve(items_.size());
  for (auto& it : items_) {
    // For a repeated id, emplace keeps the first item, in the same way IndexKey keeps the first
    // like item.
    by_id_.emplace(it->id, it.get());
    ++counts_[it->type];
    IndexKey(*it);
  }
}

TTarvoItem& TTarvoCL::Append(std::unique_ptr<TTarvoItem> item) {
  // The reference stays valid after push_back because the vector holds unique_ptrs; growth moves
  // only the pointers.
  TTarvoItem& ref = *item;
  items_.push_back(std::move(item));
  by_id_.emplace(ref.id, &ref);
  ++counts_[ref.type];
  IndexKey(ref);
  return ref;
}

// Moves the matching items out with stable_partition, so the items that remain keep their order.
// The taken items stay alive for the caller, for example for notices. One removal updates the
// indexes incrementally, while several removals rebuild them.
template <typename Pred>
TClItems TTarvoCL::TakeWhere(Pred pred) {
  TClItems taken;
  auto keep = std::stable_partition(items_.begin(), items_.end(),
                                    [&](const std::unique_ptr<TTarvoItem>& it) { return !pred(*it); });
  taken.assign(std::make_move_iterator(keep), std::make_move_iterator(items_.end()));
  items_.erase(keep, items_.end());
  if (taken.size() == 1) {
    TTarvoItem& it = *taken.front();
    by_id_.erase(it.id);
    --counts_[it.type];
    UnindexKey(it);
  } else if (!taken.empty()) {
    RebuildIndexes();
  }
  return taken;
}

TClItems TTarvoCL::TakeEmptyGroups() {
  // Child counts once, then peel: a group that loses its last child joins
  // the queue. Linear, where rescanning until nothing changes is quadratic.
  std::unordered_map<uint32_t, uint32_t> children;
  for (const auto& it : items_) {
    // Every item counts toward its parent, so a group that holds only a note or a contact is never
    // treated as empty.
    if (it->parent) ++children[it->parent];
  }
  std::vector<TTarvoItem*> queue;
  for (const auto& it : items_) {
    // The queue starts with the groups that have no children.
    if (it->type == kItemGroup && !children.contains(it->id)) queue.push_back(it.get());
  }
  std::unordered_set<const TTarvoItem*> removed;
  while (!queue.empty()) {
    TTarvoItem* g = queue.back();
    queue.pop_back();
    removed.insert(g);
    if (g->parent == 0) continue;
    auto c = children.find(g->parent);
    // A parent goes into the queue only when its last child has just been removed. Example: group
    // A holds only the empty group B. Counting gives {A:1} and the queue is [B]. Taking B lowers A
    // to 0, so A is queued and taken too.
    if (c == children.end() || --c->second != 0) continue;
    TTarvoItem* p = FindItem(g->parent);
    if (p && p->type == kItemGroup && !removed.contains(p)) queue.push_back(p);
  }
  if (removed.empty()) return {};
  return TakeWhere([&](const TTarvoItem& it) { return removed.contains(&it); });
}

// ---- Lookups -------------------------------------------------------------------

TTarvoItem* TTarvoCL::FindItem(uint32_t id) {
  // Looks the id up in by_id_; null when there is no such item.
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

const TTarvoItem* TTarvoCL::FindItem(uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

TTarvoItem* TTarvoCL::FindGroup(std::string_view name) {
  // Group names are folded with ClKey before lookup, matching how the keys were indexed.
  auto it = groups_.find(ClKey(name));
  return it == groups_.end() ? nullptr : it->second;
}

TTarvoItem* TTarvoCL::FindContact(std::string_view account, uint32_t transport_id) {
  if (transport_id == 0) return FindContactByKey(ClKey(account));
  auto it = transport_contacts_.find(DWordToBytes(transport_id) + ClKey(account));
  return it == transport_contacts_.end() ? nullptr : it->second;
}

TTarvoItem* TTarvoCL::FindContactByKey(std::string_view key) {
  auto it = contacts_.find(key);
  return it == contacts_.end() ? nullptr : it->second;
}

const TTarvoItem* TTarvoCL::FindContactByKey(std::string_view key) const {
  auto it = contacts_.find(key);
  return it == contacts_.end() ? nullptr : it->second;
}

TTarvoItem* TTarvoCL::FindNote(std::string_view name) {
  const std::string key = ClKey(name);
  for (auto& it : items_) {
    // Notes are not indexed, so this is a linear scan over the folded name.
    if (it->type == kItemNote && it->key == key) return it.get();
  }
  return nullptr;
}

TTarvoItem* TTarvoCL::FindLike(const TTarvoItem& item) {
  // Finds an item of the same kind and key, possibly the item itself, which is why UpdateItem
  // compares the result with the item.
  if (item.type == kItemNote) {
    for (auto& it : items_) {
      if (it->type == kItemNote && it->key == item.key) return it.get();
    }
    return nullptr;
  }
  TKeyMap* m = KeyMapOf(item);
  if (!m) return nullptr;
  auto it = m->find(MapKey(item));
  return it == m->end() ? nullptr : it->second;
}

bool TTarvoCL::HasChildren(uint32_t id) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& it) { return it->parent == id; });
}

bool TTarvoCL::Blocks(std::string_view key) const {
  // Only server contacts are considered, since contacts_ holds no transport contacts. Ignore and
  // ignore-outside both block.
  const TTarvoItem* c = FindContactByKey(key);
  return c && (c->privacy == kPrivacyIgnore || c->privacy == kPrivacyIgnoreOutside);
}

bool TTarvoCL::IsGroup(uint32_t id) const {
  const TTarvoItem* it = FindItem(id);
  return it && it->type == kItemGroup;
}

bool TTarvoCL::IsInSubtree(uint32_t candidate, uint32_t root) const {
  // Bounded: a stored list may link groups into a cycle.
  uint32_t cur = candidate;
  // The walk follows parents upward from the candidate and stops after items_.size()+1 steps, so a
  // cycle ends as false. A candidate equal to root counts as inside its subtree, and a missing
  // item ends the walk as false.
  for (size_t steps = 0; cur != 0 && steps <= items_.size(); ++steps) {
    if (cur == root) return true;
    const TTarvoItem* it = FindItem(cur);
    if (!it) return false;
    cur = it->parent;
  }
  return false;
}

uint32_t TTarvoCL::NewId() const {
  // Passes items_.size()+1 as the first argument, and the id map as the test for ids already
  // taken.
  return FirstFreeId(static_cast<uint32_t>(items_.size() + 1),
                     [this](uint32_t id) { return by_id_.contains(id); });
}

TTranspContact TTarvoCL::TranspContactOf(const TTarvoItem& contact, uint32_t parent) const {
  TTranspContact c;
  c.Account = std::string(contact.Text(kPropAccount));
  c.Nick = std::string(contact.Text(kPropContactName));
  // The group name is filled in only when the given parent is an existing group.
  if (const TTarvoItem* g = FindItem(parent); g && g->type == kItemGroup) {
    c.Group = std::string(g->Text(kPropGroupName));
  }
  c.PrivacyType = contact.privacy;
  c.AuthFlag = contact.not_authorised ? 1 : 0;
  return c;
}

// ---- Client requests -----------------------------------------------------------

TAddItemResult TTarvoCL::AddItem(uint16_t type, uint32_t parent, std::string_view props) {
  // The checks run in order: type rules, parent, count limit, props validation, top-level privacy,
  // uniqueness, and finally the transport. Any failure returns before Append, so the list itself
  // stays unchanged.
  auto fail = [](TClFault f) { return TAddItemResult{ResultCode(TClOp::kAdd, f), 0}; };
  const TItemRules* rules = RulesFor(type);
  if (!rules) return fail(TClFault::kBadType);
  if (parent != 0 && !IsGroup(parent)) return fail(TClFault::kBadParent);
  // The rules select, by pointer to member, which limit field of the parameters caps this item
  // type.
  if (CountOf(type) >= Limits().*rules->count_limit) return fail(TClFault::kTooMany);

  auto item = std::make_unique<TTarvoItem>();
  if (TClFault f = ValidateItem(type, props, nullptr, Limits(), *transports_, *item); f != TClFault::kNone) {
    return fail(f);
  }
  item->parent = parent;
  // A negative top_level_only_privacy means there is no rule. Otherwise an item with that privacy
  // must sit at the top level.
  if (rules->top_level_only_privacy >= 0 && item->privacy == rules->top_level_only_privacy && parent != 0) {
    return fail(TClFault::kTopLevelOnly);
  }
  if (rules->unique_key && FindLike(*item)) return fail(TClFault::kLikeExists);
  item->id = NewId();

  if (type == kItemContact && item->transport_id != 0) {
    const TTarvoItem* tp = FindItem(item->transport_id);
    if (!tp || tp->type != kItemTransport ||
        !transports_->ContactChange(TItemOp::kAdded, *tp, TranspContactOf(*item, parent))) {
      return fail(TClFault::kTransport);
    }
  }
  // Transport items can be added only after transports_started_ is set, and only when the
  // transports accept and open them.
  if (type == kItemTransport &&
      (!transports_started_ || !transports_->MayAddTransport() || !transports_->OpenTransport(*item))) {
    return fail(TClFault::kTransport);
  }
  if (type == kItemContact && item->transport_id == 0 && Limits().AutoRemoveAuth) {
    // With AutoRemoveAuth, a new server contact is stored as authorised.
    SetFlag(*item, kSlotNotAuthorised, false);
  }

  TTarvoItem& added = Append(std::move(item));
  // Client requests publish at once and do not take part in batches.
  Publish();
  if (events_ && added.type == kItemContact && added.transport_id == 0 && !added.not_authorised) {
    events_->ContactReady(added);
  }
  return {0, added.id};
}

uint16_t TTarvoCL::DeleteItem(uint32_t id) {
  auto code = [](TClFault f) { return ResultCode(TClOp::kDelete, f); };
  TTarvoItem* item = FindItem(id);
  if (!item) return code(TClFault::kNoSuchItem);
  // Only an empty group can be deleted; children are never moved or deleted along with it.
  if (item->type == kItemGroup && HasChildren(id)) return code(TClFault::kGroupNotEmpty);
  if (item->general && (item->type == kItemContact || item->type == kItemNote)) {
    return code(TClFault::kNotDeletable);
  }
  if (item->type == kItemContact && item->transport_id != 0) {
    // A contact whose transport item is gone has nobody left to ask.
    const TTarvoItem* tp = FindItem(item->transport_id);
    // When the transport item is missing or of another type, nobody is consulted and the deletion
    // goes ahead.
    if (tp && tp->type == kItemTransport &&
        !transports_->ContactChange(TItemOp::kDeleted, *tp, TranspContactOf(*item, item->parent))) {
      return code(TClFault::kNotDeletable);
    }
  }
  if (item->type == kItemTransport) {
    // A transport is closed first, and then it and all of its contacts are taken out in a single
    // pass.
    transports_->CloseTransport(*item);
    TakeWhere([id](const TTarvoItem& it) {
      return it.id == id || (it.type == kItemContact && it.transport_id == id);
    });
  } else {
    TakeWhere([item](const TTarvoItem& it) { return &it == item; });
  }
  Publish();
  return 0;
}

TUpdateItemResult TTarvoCL::UpdateItem(uint32_t id, std::optional<uint32_t> parent,
                                       std::optional<std::string_view> props) {
  auto fail = [](TClFault f) { return TUpdateItemResult{ResultCode(TClOp::kUpdate, f), false}; };
  // An update must change something, and an item can never be its own parent.
  if ((!parent && !props) || (parent && *parent == id)) return fail(TClFault::kNothingToChange);
  TTarvoItem* item = FindItem(id);
  if (!item) return fail(TClFault::kNoSuchItem);
  if (params_.DisallowUpdGenCL && item->general &&
      (item->type == kItemContact || item->type == kItemNote)) {
    return fail(TClFault::kNotAllowed);
  }
  const uint32_t new_parent = parent.value_or(item->parent);
  // A group cannot move below itself. Example: group 5 holds group 9. Moving 5 under 9 walks 9 up
  // to 5, finds the root, and fails with kBadParent.
  if (parent && *parent != 0 &&
      (!IsGroup(*parent) || (item->type == kItemGroup && IsInSubtree(*parent, id)))) {
    return fail(TClFault::kBadParent);
  }

  // The change is built in cand, and item stays untouched until every check has passed.
  TTarvoItem cand;
  if (props) {
    if (TClFault f = ValidateItem(item->type, *props, item, Limits(), *transports_, cand);
        f != TClFault::kNone) {
      return fail(f);
    }
  } else {
    // Without new props, the current props are decoded again so the privacy checks below see the
    // decoded fields.
    cand.type = item->type;
    cand.props = item->props;
    DecodeItem(cand);
  }
  cand.id = id;
  cand.parent = new_parent;

  const TItemRules* rules = RulesFor(item->type);
  if (rules->top_level_only_privacy >= 0 && cand.privacy == rules->top_level_only_privacy) {
    // A general item may not take the top-level-only privacy through new props.
    if (props && cand.general) return fail(TClFault::kNotAllowed);
    if (new_parent != 0) return fail(TClFault::kTopLevelOnly);
  }
  if (props && rules->unique_key) {
    if (TTarvoItem* like = FindLike(cand); like && like != item) return fail(TClFault::kLikeExists);
  }
  // The transport is found through the item's current transport id, not through the candidate's.
  if (item->type == kItemContact && item->transport_id != 0) {
    const TTarvoItem* tp = FindItem(item->transport_id);
    if (tp && tp->type == kItemTransport &&
        !transports_->ContactChange(TItemOp::kUpdated, *tp, TranspContactOf(cand, new_parent))) {
      return fail(TClFault::kTransport);
    }
  }

  // A privacy change is reported only for server contacts whose props were replaced.
  const bool privacy_changed = props && item->type == kItemContact && item->transport_id == 0 &&
                               cand.privacy != item->privacy;
  // The item is unindexed under its old key and indexed again after the props change, so the maps
  // follow the new key.
  UnindexKey(*item);
  item->parent = new_parent;
  if (props) {
    item->props = std::move(cand.props);
    DecodeItem(*item);
  }
  IndexKey(*item);
  Publish();
  return {0, privacy_changed};
}

// ---- Changes made by the server ------------------------------------------------

void TTarvoCL::BeginBatch() {
  // Batches nest, and only the outermost BeginBatch sends the begin notice.
  if (batch_depth_++ == 0 && events_) events_->Notice(kClBatchBegin, {});
}

void TTarvoCL::EndBatch() {
  // An EndBatch without a matching begin is ignored.
  if (batch_depth_ == 0) return;
  if (--batch_depth_ > 0) return;
  // Publishes once when anything changed during the batch, then sends the end notice and flushes
  // the events.
  if (dirty_) Publish();
  if (events_) {
    events_->Notice(kClBatchEnd, {});
    events_->Flush();
  }
}

uint32_t TTarvoCL::AddGroupIfMissing(std::string_view name, uint32_t parent) {
  // An existing group with the same folded name is returned as it is, and nothing is added or
  // notified.
  if (TTarvoItem* g = FindGroup(name)) return g->id;
  auto item = std::make_unique<TTarvoItem>();
  item->type = kItemGroup;
  item->id = NewId();
  item->parent = IsGroup(parent) ? parent : 0;
  TItemData d;
  d.Set(kSlotGroupName, name);
  SetItemData(*item, d);
  TTarvoItem& added = Append(std::move(item));
  Notify(TItemOp::kAdded, added);
  Changed();
  return added.id;
}

uint32_t TTarvoCL::AddContactIfMissing(const TNewContact& c) {
  if (TTarvoItem* existing = FindContact(c.account, c.transport_id)) return existing->id;
  auto item = std::make_unique<TTarvoItem>();
  item->type = kItemContact;
  item->id = NewId();
  // A parent that is not a group falls back to the top level. A contact ignored outside the list
  // is always placed at the top level.
  item->parent = IsGroup(c.parent) && c.privacy != kPrivacyIgnoreOutside ? c.parent : 0;
  // These locals outlive d, which holds views of its values until SetItemData encodes them.
  const std::string account = ClKey(c.account);
  const char privacy = static_cast<char>(c.privacy);
  const std::string transport = DWordToBytes(c.transport_id);
  TItemData d;
  d.Set(kSlotAccount, account);
  d.Set(kSlotContactName, c.name);
  d.Set(kSlotPrivacy, std::string_view(&privacy, 1));
  if (c.not_authorised) d.Set(kSlotNotAuthorised, {});
  if (c.transport_id) d.Set(kSlotTransportId, transport);
  SetItemData(*item, d);
  TTarvoItem& added = Append(std::move(item));
  Notify(TItemOp::kAdded, added);
  Changed();
  return added.id;
}

bool TTarvoCL::ChangeContact(uint32_t id, const TContactChange& change) {
  TTarvoItem* item = FindItem(id);
  if (!item || item->type != kItemContact) return false;
  TItemData d = item->Data();
  // The privacy byte is declared outside the if, so the view set into d stays valid until
  // WriteItemData.
  const char privacy = static_cast<char>(change.privacy.value_or(0));
  if (change.name) d.Set(kSlotContactName, *change.name);
  if (change.privacy) d.Set(kSlotPrivacy, std::string_view(&privacy, 1));
  if (change.not_authorised) {
    if (*change.not_authorised) {
      d.Set(kSlotNotAuthorised, {});
    } else {
      d.Clear(kSlotNotAuthorised);
    }
  }
  // d views item->props: write the new block before replacing it.
  std::string props = WriteItemData(d);
  UnindexKey(*item);
  // A parent that is not a group, or the item itself, moves the contact to the top level.
  if (change.parent) item->parent = IsGroup(*change.parent) && *change.parent != id ? *change.parent : 0;
  item->props = std::move(props);
  DecodeItem(*item);
  IndexKey(*item);
  Notify(TItemOp::kUpdated, *item);
  Changed();
  return true;
}

bool TTarvoCL::DeleteContact(uint32_t id) {
  TTarvoItem* item = FindItem(id);
  if (!item || item->type != kItemContact) return false;
  // The notice is sent before the removal, while the item can still be read.
  Notify(TItemOp::kDeleted, *item);
  TakeWhere([item](const TTarvoItem& it) { return &it == item; });
  Changed();
  return true;
}

size_t TTarvoCL::DeleteTransportContacts(uint32_t transport_id) {
  // Id 0 would match every server contact, so it removes nothing.
  if (transport_id == 0) return 0;
  TClItems taken = TakeWhere([transport_id](const TTarvoItem& it) {
    return it.type == kItemContact && it.transport_id == transport_id;
  });
  for (const auto& it : taken) Notify(TItemOp::kDeleted, *it);
  if (!taken.empty()) Changed();
  return taken.size();
}

size_t TTarvoCL::RemoveEmptyGroups() {
  TClItems taken = TakeEmptyGroups();
  for (const auto& it : taken) Notify(TItemOp::kDeleted, *it);
  if (!taken.empty()) Changed();
  return taken.size();
}

// ---- Load at login ---------------------------------------------------------------

bool TTarvoCL::TakeGeneralProps(TTarvoItem& item, const TTarvoItem& general_item) const {
  // The item takes the general item's props, marked general and authorised. When updates to the
  // general list are disallowed, the privacy is reset to none. False means the encoded props are
  // unchanged, so a re-merge that changes nothing is not counted as a change.
  TItemData d = general_item.Data();
  d.Set(kSlotGeneral, {});
  d.Clear(kSlotNotAuthorised);
  if (params_.DisallowUpdGenCL && d.Has(kSlotPrivacy)) d.Set(kSlotPrivacy, std::string_view(kZeroByte, 1));
  std::string props = WriteItemData(d);
  if (props == item.props) return false;
  item.props = std::move(props);
  DecodeItem(item);
  return true;
}

uint32_t TTarvoCL::CopyGroupChain(const TTarvoCL& general, uint32_t general_parent) {
  // The chain of groups above the contact in the general list, top first.
  std::vector<const TTarvoItem*> chain;
  // The chain is bounded by the general list's size, so a cycle of groups there cannot loop
  // forever.
  for (uint32_t cur = general_parent; cur != 0 && chain.size() < general.Size();) {
    const TTarvoItem* g = general.FindItem(cur);
    if (!g || g->type != kItemGroup) break;
    chain.push_back(g);
    cur = g->parent;
  }
  uint32_t parent = 0;
  // Each group in the chain is matched by name in this list, and created under the previous one
  // when it is missing. Example: with Top>Sub in the general list and only Top (id 4) here, Sub is
  // added under 4 and Sub's new id is returned.
  for (auto g = chain.rbegin(); g != chain.rend(); ++g) {
    if (TTarvoItem* own = FindGroup((*g)->Text(kPropGroupName))) {
      // Group names are unique in a list, so the match is the group wherever
      // it is; a replaced list also takes the general list's shape.
      if (gen_changed_ && own->parent != parent && !IsInSubtree(parent, own->id)) own->parent = parent;
      parent = own->id;
      continue;
    }
    auto item = std::make_unique<TTarvoItem>();
    item->type = kItemGroup;
    item->id = NewId();
    item->parent = parent;
    item->props = (*g)->props;
    DecodeItem(*item);
    parent = Append(std::move(item)).id;
  }
  return parent;
}

// Builds the session's list from the stored record, merging the general list when it changed or
// its stamp differs. The return value tells whether the result differs from what was stored; in
// that case it has been published.
bool TTarvoCL::LoadAtLogin(const TTarvoUserCL& stored, const TTarvoCL& general) {
  const TTarvoParams& limits = Limits();
  std::string bytes = stored.CLData.ToBytes();
  gen_stamp_ = stored.GenCLStamp.ToBytes();
  clear_on_login_ = stored.ClearCLOnLogin != 0;
  gen_changed_ = stored.GenCLChanged != 0;
  batch_depth_ = 0;
  dirty_ = false;

  bool changed = false;
  if (clear_on_login_) {
    // The clear flag is consumed here, so a later store does not clear the list again.
    clear_on_login_ = false;
    bytes.clear();
    gen_stamp_.clear();
    changed = true;
  }
  TClItems read;
  // An unreadable list is replaced by an empty one, which is then stored.
  if (ReadContactList(bytes, read) != TClRead::kOk) changed = true;
  // Merging runs when the general list is flagged as changed, or when its hash differs from the
  // stamp stored with this account's list.
  const bool merge = gen_changed_ || general.Hash() != gen_stamp_;

  items_.clear();
  items_.reserve(read.size());
  for (auto& up : read) {
    TTarvoItem& it = *up;
    if (it.type == kItemContact && it.transport_id == 0) {
      // When the general list changed, every server contact is dropped, and the general contacts
      // come back through the merge below.
      if (gen_changed_) {
        changed = true;
        continue;
      }
      if (merge) {
        const TTarvoItem* g = general.FindContactByKey(it.key);
        // A general contact that has left the general list is removed.
        if (!g && it.general) {
          changed = true;
          continue;
        }
        if (g && TakeGeneralProps(it, *g)) changed = true;
      }
      if (limits.AutoRemoveAuth && it.not_authorised) {
        SetFlag(it, kSlotNotAuthorised, false);
        changed = true;
      }
    }
    // When updates to the general list are disallowed, general contacts of any kind go back to
    // privacy none and authorised.
    if (params_.DisallowUpdGenCL && it.type == kItemContact && it.general &&
        (it.privacy != kPrivacyNone || it.not_authorised)) {
      TItemData d = it.Data();
      if (d.Has(kSlotPrivacy)) d.Set(kSlotPrivacy, std::string_view(kZeroByte, 1));
      d.Clear(kSlotNotAuthorised);
      std::string props = WriteItemData(d);
      it.props = std::move(props);
      DecodeItem(it);
      changed = true;
    }
    items_.push_back(std::move(up));
  }
  RebuildIndexes();

  if (merge) {
    // An empty list takes the general list as it is, ids included, with every item starting
    // offline.
    if (items_.empty()) {
      // A new or emptied list takes the general list as it is, ids included.
      for (const auto& g : general.Items()) {
        auto item = std::make_unique<TTarvoItem>(*g);
        item->presence_status = kStatusOffline;
        if (item->type == kItemContact) {
          TakeGeneralProps(*item, *g);
        } else if (item->type == kItemNote) {
          SetFlag(*item, kSlotGeneral, true);
        }
        Append(std::move(item));
        changed = true;
      }
    } else {
      for (const auto& g : general.Items()) {
        // Otherwise only the general server contacts missing here are added, each below a copy of
        // its group chain.
        if (g->type != kItemContact || g->transport_id != 0 || FindContactByKey(g->key)) continue;
        auto item = std::make_unique<TTarvoItem>();
        item->type = kItemContact;
        item->parent = CopyGroupChain(general, g->parent);
        item->id = NewId();
        TakeGeneralProps(*item, *g);
        Append(std::move(item));
        changed = true;
      }
    }
    // Groups left empty by the merge are removed.
    if (!TakeEmptyGroups().empty()) changed = true;
  }

  gen_changed_ = false;
  // The stamp is refreshed every time, so the next login merges again only when the general list
  // changes.
  gen_stamp_ = general.Hash();
  if (changed) {
    Publish();
  } else {
    // An unchanged list keeps the stored bytes exactly and does not report a change.
    data_ = std::move(bytes);
    hash_valid_ = false;
  }
  return changed;
}

TTarvoUserCL TTarvoCL::StoredRecord(std::string_view account) const {
  TTarvoUserCL r;
  r.AccountName = TWideStr::FromUtf8(account);
  // The cached serialized bytes are stored as they are, together with the general-list stamp and
  // both flags.
  r.CLData = TWideStr::FromBytes(data_);
  r.GenCLStamp = TWideStr::FromBytes(gen_stamp_);
  r.ClearCLOnLogin = clear_on_login_ ? 1 : 0;
  r.GenCLChanged = gen_changed_ ? 1 : 0;
  return r;
}

// ---- gencl.tvc -------------------------------------------------------------------

TClRead LoadGeneralList(const std::string& path, TTarvoCL& list) {
  std::string bytes;
  // A file that cannot be read counts as empty, so Load returns kUnreadable and leaves an empty
  // list.
  if (!ReadWholeFile(path, bytes)) bytes.clear();
  return list.Load(bytes);
}

bool SaveGeneralList(const std::string& path, const TTarvoCL& list) {
  // Saves the cached serialized form, so it reflects the last Publish or Load.
  return WriteFileAtomically(path, list.Data());
}

}  // namespace korvel
