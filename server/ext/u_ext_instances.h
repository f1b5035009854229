// TExtenObj and its table: the transport instances the manager opened or is
// opening for users' transport items. The host answers open requests in the
// order it received them, so a reply belongs to the oldest entry of its
// transport that has no id yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The user's client, as a transport instance is told about it (from the
// client information the client set).
struct TExtMoreInfo {
  uint16_t ClientCode = 0;
  std::string ClientName;
  uint64_t ClientVersion = 0;
  std::string ClientText1;
};

struct TExtenObj {
  std::string ExtUUID;      // 16 raw bytes
  uint32_t InstanceId = 0;  // 0 while opening
  std::string Owner;        // account key (lower-cased)
  uint32_t ItemId = 0;
  bool Opened = false;
  std::string Options;  // the option list of EXT_INSTANCE_OPENED
};

class TExtenObjTable {
 public:
  // An opening entry (owner compared without regard to case).
  void Add(std::string_view uuid, std::string_view owner, uint32_t item_id);
  // EXT_INSTANCE_OPENED of a transport: result 0 opens the oldest opening
  // entry and answers a copy of it; any other result removes that entry.
  // Nothing when no entry was opening.
  std::optional<TExtenObj> OpenReply(std::string_view uuid, uint16_t result, uint32_t instance_id,
                                     std::string_view options);
  // EXT_INSTANCE_CLOSED; false when no entry had the id.
  bool RemoveById(std::string_view uuid, uint32_t instance_id);
  // The transport's connection ended.
  size_t RemoveTransport(std::string_view uuid);

  const TExtenObj* Find(std::string_view uuid, std::string_view owner, uint32_t item_id) const;
  const TExtenObj* FindById(std::string_view uuid, uint32_t instance_id) const;
  uint32_t Count(std::string_view uuid) const;
  size_t Size() const { return entries_.size(); }

 private:
  std::vector<TExtenObj> entries_;  // in the order of the open requests
};

}  // namespace korvel
