// TTarvoCL: one account's contact list (or the server's general contact
// list): a flat table of groups, contacts, transports and notes linked into a
// tree by parent ids, with its serialized form and hash, the validated
// changes a client asks for, the changes the server makes itself, and the
// load at login that merges the general list in.
//
// The class has no socket and no server: it tells its owner what happened
// through TClEvents (the owning connection forwards the notices as BEX
// family 0x0002) and asks the transport side through TClTransports.
//
// Lookups that presence makes on every event are O(1): items by id and
// contacts by folded account name are hashed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/u_base_types.h"
#include "core/u_tarvo_params.h"
#include "server/contacts/u_tarvo_cl_rules.h"

namespace korvel {

inline constexpr char kGeneralListFileName[] = "gencl.tvc";

// What a list tells the connection that owns it. Lists without an owner
// (the general list, a stored list edited for an offline account) have none.
class TClEvents {
 public:
  virtual ~TClEvents() = default;
  // The content changed; serialized is the new form (the account's CLData).
  virtual void ListChanged(std::string_view serialized) = 0;
  // A contact was added already authorised: its presence may be asked for.
  virtual void ContactReady(TTarvoItem& contact) = 0;
  // A change the server made: send BEX family 0x0002 with this subtype
  // (0x0013 item changed, 0x0014 batch begins, 0x0015 batch ends), request
  // id 0 and this data, queued without flush.
  virtual void Notice(uint16_t subtype, std::string_view data) = 0;
  // Write what was queued (after a batch).
  virtual void Flush() = 0;
};

struct TAddItemResult {
  uint16_t code = 0;
  uint32_t id = 0;  // the new item's, when code is 0
};

struct TUpdateItemResult {
  uint16_t code = 0;
  // The privacy type of a contact without transport changed: presence
  // between the owner and that account must be worked out again.
  bool privacy_changed = false;
};

// A contact the server adds on its own (authorisation, transports).
struct TNewContact {
  std::string_view account = {};
  std::string_view name = {};  // shown to the owner
  uint8_t privacy = kPrivacyNone;
  bool not_authorised = false;
  uint32_t parent = 0;
  uint32_t transport_id = 0;
};

// What the server changes on a contact; unset fields stay.
struct TContactChange {
  std::optional<uint32_t> parent = std::nullopt;
  std::optional<std::string_view> name = std::nullopt;
  std::optional<uint8_t> privacy = std::nullopt;
  std::optional<bool> not_authorised = std::nullopt;
};

enum class TClRead : uint8_t {
  kOk,
  kRepaired,    // readable, but items or bytes had to be dropped
  kUnreadable,  // taken as an empty list
};

using TClItems = std::vector<std::unique_ptr<TTarvoItem>>;

// Reads a serialized list: u32 count, then per item u16 type, u32 id, u32
// parent, u32 length and that many bytes of property sTLDs. A parent equal
// to the item's own id is taken as 0; unknown sTLDs are kept verbatim.
// Items of an invalid type, with id 0 or with an id already read are
// dropped (kRepaired), as are bytes after the last item. A list that ends
// inside an item is unreadable and gives no items.
TClRead ReadContactList(std::string_view bytes, TClItems& items);
std::string WriteContactList(const TClItems& items);
// The same into out, reusing its buffer.
void WriteContactList(const TClItems& items, std::string& out);

// Data of BEX 0x0002/0x0013: operation, item type, id, parent, properties.
std::string ItemChangedData(TItemOp op, const TTarvoItem& item);

// The first id not in use counting up from start, wrapping from 0xFFFFFFFF
// to 1 (0 is never an id). 0 only if every id is taken.
template <typename Used>
uint32_t FirstFreeId(uint32_t start, Used&& used) {
  uint32_t id = start == 0 ? 1 : start;
  for (uint32_t tries = 0; tries < 0xFFFFFFFFu; ++tries) {
    if (!used(id)) return id;
    id = id == 0xFFFFFFFFu ? 1 : id + 1;
  }
  return 0;
}

class TTarvoCL {
 public:
  // params outlives the list; limits are read at each request so that a
  // change by the administrator takes effect at once. events and
  // transports may be null (no owner; no transport running).
  explicit TTarvoCL(const TServerParams& params, TClEvents* events = nullptr,
                    TClTransports* transports = nullptr);
  TTarvoCL(const TTarvoCL&) = delete;
  TTarvoCL& operator=(const TTarvoCL&) = delete;

  void SetEvents(TClEvents* events) { events_ = events; }
  void SetTransports(TClTransports* transports) {
    transports_ = transports ? transports : &no_transports_;
  }

  // ---- Content ----

  // Replaces the content with a serialized list, without merging and
  // without telling the owner. The hash is that of bytes when they read
  // cleanly, else that of the list as it is now.
  TClRead Load(std::string_view bytes);
  std::string Serialize() const { return WriteContactList(items_); }
  // The serialized form the hash belongs to: what a client gets as the list
  // and what is stored.
  const std::string& Data() const { return data_; }
  // MD5 of Data(), 16 bytes. Worked out when first asked for after a
  // change: clients ask for it rarely, while a large list changes often and
  // its digest costs more than serializing it.
  const std::string& Hash() const;
  // Serializes, tells the owner, and takes the new hash.
  void Publish();

  // ---- The account's own list at login and log-off ----

  // Loads the list of a logging-in account from its stored record, merging
  // the general list in when it changed since the last merge (or the record
  // asks for it). True when the content differs from the stored bytes (the
  // owner has then been told through ListChanged).
  bool LoadAtLogin(const TTarvoUserCL& stored, const TTarvoCL& general);
  // The record to write back at log-off.
  TTarvoUserCL StoredRecord(std::string_view account) const;
  // Flags the administrator sets on an account that is online; they act at
  // the next login.
  void SetClearOnLogin(bool on) { clear_on_login_ = on; }
  void SetGenChanged(bool on) { gen_changed_ = on; }
  bool ClearOnLogin() const { return clear_on_login_; }
  bool GenChanged() const { return gen_changed_; }
  const std::string& GenStamp() const { return gen_stamp_; }

  // ---- Client requests (result codes of the add, delete and update replies) ----

  TAddItemResult AddItem(uint16_t type, uint32_t parent, std::string_view props);
  uint16_t DeleteItem(uint32_t id);
  TUpdateItemResult UpdateItem(uint32_t id, std::optional<uint32_t> parent,
                               std::optional<std::string_view> props);

  // ---- Lookups ----

  TTarvoItem* FindItem(uint32_t id);
  const TTarvoItem* FindItem(uint32_t id) const;
  TTarvoItem* FindGroup(std::string_view name);
  // A contact by account name (any letter case) among the contacts of one
  // transport (0: accounts of this server).
  TTarvoItem* FindContact(std::string_view account, uint32_t transport_id = 0);
  // A contact of this server by folded account name (ClKey, which equals
  // the lower-cased account key the server uses): the presence lookup.
  TTarvoItem* FindContactByKey(std::string_view key);
  const TTarvoItem* FindContactByKey(std::string_view key) const;
  TTarvoItem* FindNote(std::string_view name);
  uint32_t CountOf(uint16_t type) const { return IsItemType(type) ? counts_[type] : 0; }
  bool HasChildren(uint32_t id) const;
  // The account (folded) is blocked by this list's owner: a contact with
  // privacy 3 or 4. Message delivery drops what it sends.
  bool Blocks(std::string_view key) const;
  size_t Size() const { return items_.size(); }
  // Every item in list order.
  const TClItems& Items() const { return items_; }
  // Every contact in list order (presence activation walks this).
  template <typename F>
  void ForEachContact(F&& f) {
    for (auto& it : items_) {
      if (it->type == kItemContact) f(*it);
    }
  }

  // ---- Changes made by the server ----
  // Each tells the owner with an item-changed notice. Changes between
  // BeginBatch and EndBatch are bracketed by the batch notices and
  // published once at the end.

  void BeginBatch();
  void EndBatch();
  // The id of the group of that name, added under parent if missing.
  uint32_t AddGroupIfMissing(std::string_view name, uint32_t parent);
  // The id of the contact of that account and transport, added if missing.
  uint32_t AddContactIfMissing(const TNewContact& c);
  bool ChangeContact(uint32_t id, const TContactChange& change);
  bool DeleteContact(uint32_t id);
  size_t DeleteTransportContacts(uint32_t transport_id);
  // Removes groups without children, repeatedly until none is left.
  size_t RemoveEmptyGroups();

  // ---- Transports ----

  bool TransportsStarted() const { return transports_started_; }
  void SetTransportsStarted(bool on) { transports_started_ = on; }

 private:
  struct TKeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TKeyMap = std::unordered_map<std::string, TTarvoItem*, TKeyHash, std::equal_to<>>;

  const TTarvoParams& Limits() const { return params_.TarvoParams; }
  bool IsGroup(uint32_t id) const;
  // candidate is root or lies below it.
  bool IsInSubtree(uint32_t candidate, uint32_t root) const;
  uint32_t NewId() const;
  // The item of the same kind with the same key, if any.
  TTarvoItem* FindLike(const TTarvoItem& item);
  TTranspContact TranspContactOf(const TTarvoItem& contact, uint32_t parent) const;

  TKeyMap* KeyMapOf(const TTarvoItem& item);
  static std::string MapKey(const TTarvoItem& item);
  void IndexKey(TTarvoItem& item);
  void UnindexKey(TTarvoItem& item);
  void RebuildIndexes();
  TTarvoItem& Append(std::unique_ptr<TTarvoItem> item);
  // Removes the items pred selects, in list order, and returns them.
  template <typename Pred>
  TClItems TakeWhere(Pred pred);
  TClItems TakeEmptyGroups();

  void Notify(TItemOp op, const TTarvoItem& item);
  // After a change: publish now, or at the end of the batch.
  void Changed();

  // Load at login.
  bool TakeGeneralProps(TTarvoItem& item, const TTarvoItem& general_item) const;
  uint32_t CopyGroupChain(const TTarvoCL& general, uint32_t general_parent);

  const TServerParams& params_;
  TClEvents* events_;
  TClTransports no_transports_;
  TClTransports* transports_;

  TClItems items_;
  std::unordered_map<uint32_t, TTarvoItem*> by_id_;
  TKeyMap groups_;              // first group of each folded name
  TKeyMap contacts_;            // first contact of this server of each folded account
  TKeyMap transport_contacts_;  // 4-byte transport id + folded account
  std::array<uint32_t, kItemNote + 1> counts_{};

  std::string data_;
  mutable std::string hash_;
  mutable bool hash_valid_ = false;
  std::string gen_stamp_;
  bool clear_on_login_ = false;
  bool gen_changed_ = false;
  bool transports_started_ = false;
  int batch_depth_ = 0;
  bool dirty_ = false;
};

// "gencl.tvc": the general contact list. A missing or unreadable file gives
// an empty list.
TClRead LoadGeneralList(const std::string& path, TTarvoCL& list);
// Writes list.Data() through a temporary file beside path that is synced
// and renamed over it, so a crash leaves the old or the new file.
bool SaveGeneralList(const std::string& path, const TTarvoCL& list);

}  // namespace korvel
