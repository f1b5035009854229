/*
 * Reads transport contact lists and applies them to the owner's contact list under one transport
 * item. A list is a count of length-prefixed blocks, each a run of typed fields. Full lists
 * replace the item's contacts, while updates and deletions touch only contacts already there.
 * Changes go through a batch that opens at the first change, and each apply returns whether one
 * opened.
 */
#include "server/ext/u_ext_tp_merge.h"

#include <unordered_set>

#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "server/ext/u_ext_params.h"

namespace korvel {

namespace {

constexpr uint32_t kMaxBlockLen = 0x20000;

TTpContact ReadBlock(std::string_view block) {
  TTpContact c;
  // Fields are a 16-bit type and a 16-bit length, big-endian. A truncated field ends the block,
  // unknown types are skipped and a later duplicate overwrites; type 5 sets the auth flag whatever
  // its value.
  while (block.size() >= 4) {
    const uint16_t type = LoadU16BE(block.data());
    const uint16_t len = LoadU16BE(block.data() + 2);
    if (block.size() - 4 < len) break;
    const std::string_view v = block.substr(4, len);
    block.remove_prefix(4u + len);
    switch (type) {
      case 1: c.Account = SanitizeUtf8(v); break;
      case 2: c.Nick = SanitizeUtf8(v); break;
      case 3: c.Group = SanitizeUtf8(v); break;
      case 4: c.PrivacyType = v.empty() ? 0 : static_cast<uint8_t>(v[0]); break;
      case 5: c.AuthFlag = true; break;
      default: break;
    }
  }
  return c;
}

// Batches lazily: the client hears of a batch only when something changes.
class TLazyBatch {
 public:
  explicit TLazyBatch(TTarvoCL& cl) : cl_(cl) {}
  void Touch() {
    if (!open_) cl_.BeginBatch();
    open_ = true;
  }
  bool Open() const { return open_; }
  void End(bool remove_empty_groups) {
    if (!open_) return;
    if (remove_empty_groups) cl_.RemoveEmptyGroups();
    cl_.EndBatch();
  }

 private:
  TTarvoCL& cl_;
  bool open_ = false;
};

// Applies step 3 to an existing contact; true when it changed.
bool UpdateExisting(TTarvoCL& cl, TTarvoItem& item, const TTpContact& c, TLazyBatch& batch) {
  // A blank nick never overwrites the name, and when nothing differs no batch is opened.
  const bool nick = !IsBlank(c.Nick) && item.Text(kPropContactName) != c.Nick;
  if (!nick && item.privacy == c.PrivacyType && item.not_authorised == c.AuthFlag) return false;
  batch.Touch();
  TContactChange ch;
  if (nick) ch.name = c.Nick;
  ch.privacy = c.PrivacyType;
  ch.not_authorised = c.AuthFlag;
  // Moves an ignored-outside contact to parent 0, where new contacts of that kind are also placed.
  if (c.PrivacyType == kPrivacyIgnoreOutside) ch.parent = 0;
  cl.ChangeContact(item.id, ch);
  return true;
}

bool LiesIn(const TTarvoCL& cl, uint32_t id, uint32_t root) {
  // At most Size()+1 hops are walked, so a parent loop cannot hang. Root must be an ancestor, so
  // root itself does not count as lying in root.
  for (size_t hops = 0; id != 0 && hops <= cl.Size(); ++hops) {
    const TTarvoItem* it = cl.FindItem(id);
    if (it == nullptr) return false;
    if (it->parent == root) return true;
    id = it->parent;
  }
  return false;
}

std::string FreeGroupName(TTarvoCL& cl, const std::string& name) {
  if (cl.FindGroup(name) == nullptr) return name;
  // Numbers are appended from 1 up: with "Work" and "Work1" taken, "Work2" is returned.
  for (size_t n = 1; n <= cl.Size() + 1; ++n) {
    std::string candidate = name + std::to_string(n);
    if (cl.FindGroup(candidate) == nullptr) return candidate;
  }
  return name + std::to_string(cl.Size() + 2);
}

}  // namespace

TTpListRead ReadTransportList(std::string_view data, std::vector<TTpContact>& out) {
  out.clear();
  if (data.size() < 2) return TTpListRead::kMalformed;
  const uint16_t count = LoadU16BE(data.data());
  data.remove_prefix(2);
  if (count == 0) return TTpListRead::kMalformed;
  for (uint16_t i = 0; i < count; ++i) {
    if (data.size() < 4) return TTpListRead::kMalformed;
    const uint32_t len = LoadU32BE(data.data());
    // The size limit is checked before truncation, so an oversized length is reported as such even
    // when its bytes are missing. Blocks read before any failure stay in out.
    if (len > kMaxBlockLen) return TTpListRead::kOversized;
    if (data.size() - 4 < len) return TTpListRead::kMalformed;
    out.push_back(ReadBlock(data.substr(4, len)));
    data.remove_prefix(4 + len);
  }
  return TTpListRead::kOk;
}

std::string DefaultTransportGroup(std::string_view title, std::string_view item_account) {
  std::string name(title);
  name += ' ';
  name += item_account;
  // Trimming drops the joining space when the title or the account is empty.
  return Trim(name);
}

bool MergeTransportList(TTarvoCL& cl, uint32_t item_id, std::string_view default_group,
                        std::vector<TTpContact> list, bool full) {
  TLazyBatch batch(cl);
  if (full) {
    std::unordered_set<std::string> listed;
    for (const TTpContact& c : list) listed.insert(ClKey(c.Account));
    std::vector<uint32_t> gone;
    for (const auto& it : cl.Items()) {
      // For a full list, contacts of this item whose key is absent from the list are deleted
      // first.
      if (it->type == kItemContact && it->transport_id == item_id && !listed.contains(it->key)) gone.push_back(it->id);
    }
    for (uint32_t id : gone) {
      batch.Touch();
      cl.DeleteContact(id);
    }
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const TTpContact& c = list[i];
    // A contact without an account cannot be told apart from the others.
    if (IsBlank(c.Account)) continue;
    if (TTarvoItem* existing = cl.FindContact(c.Account, item_id)) {
      UpdateExisting(cl, *existing, c, batch);
      continue;
    }
    batch.Touch();
    uint32_t parent = 0;
    if (c.PrivacyType != kPrivacyIgnoreOutside) {
      const TTarvoItem* def = cl.FindGroup(default_group);
      parent = def ? def->id : cl.AddGroupIfMissing(default_group, 0);
      if (!IsBlank(c.Group)) {
        const TTarvoItem* g = cl.FindGroup(c.Group);
        // A named group is reused only when it already sits beneath the default group; otherwise a
        // new group with a free name is made there.
        if (g != nullptr && LiesIn(cl, g->id, parent)) {
          parent = g->id;
        } else {
          const std::string named = c.Group;
          const std::string fresh = FreeGroupName(cl, named);
          parent = cl.AddGroupIfMissing(fresh, parent);
          // Later contacts naming the same group by ClKey are pointed at the new name, so they
          // share it instead of each making another. list is a copy, so the caller's list is
          // untouched.
          for (size_t k = i + 1; k < list.size(); ++k) {
            if (ClKey(list[k].Group) == ClKey(named)) list[k].Group = fresh;
          }
        }
      }
    }
    TNewContact n;
    n.account = c.Account;
    n.name = c.Nick;
    n.privacy = c.PrivacyType;
    n.not_authorised = c.AuthFlag;
    n.parent = parent;
    n.transport_id = item_id;
    cl.AddContactIfMissing(n);
  }
  const bool changed = batch.Open();
  batch.End(true);
  return changed;
}

bool UpdateTransportList(TTarvoCL& cl, uint32_t item_id, const std::vector<TTpContact>& list) {
  TLazyBatch batch(cl);
  for (const TTpContact& c : list) {
    if (IsBlank(c.Account)) continue;
    if (TTarvoItem* existing = cl.FindContact(c.Account, item_id)) UpdateExisting(cl, *existing, c, batch);
  }
  const bool changed = batch.Open();
  batch.End(false);
  return changed;
}

bool DeleteTransportList(TTarvoCL& cl, uint32_t item_id, const std::vector<TTpContact>& list) {
  TLazyBatch batch(cl);
  for (const TTpContact& c : list) {
    if (IsBlank(c.Account)) continue;
    if (TTarvoItem* existing = cl.FindContact(c.Account, item_id)) {
      batch.Touch();
      cl.DeleteContact(existing->id);
    }
  }
  const bool changed = batch.Open();
  batch.End(true);
  return changed;
}

}  // namespace korvel
