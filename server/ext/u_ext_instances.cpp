/*
 * Keeps transport instances in a vector in request order. Add appends an entry with id 0, and
 * OpenReply either gives the oldest such entry its host-assigned id or drops it. The other methods
 * match by UUID plus either the instance id or the lower-cased owner and item id. Entries still
 * opening carry id 0, so the id-based methods never see them.
 */
#include "server/ext/u_ext_instances.h"

#include <algorithm>

#include "core/u_tarvo_utils.h"

namespace korvel {

void TExtenObjTable::Add(std::string_view uuid, std::string_view owner, uint32_t item_id) {
  TExtenObj e;
  e.ExtUUID.assign(uuid);
  e.Owner = LowerCase(std::string(owner));
  e.ItemId = item_id;
  entries_.push_back(std::move(e));
}

std::optional<TExtenObj> TExtenObjTable::OpenReply(std::string_view uuid, uint16_t result, uint32_t instance_id,
                                                   std::string_view options) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const TExtenObj& e) {
    // The first match in request order is the oldest pending open of this transport, which is the
    // one a reply answers.
    return e.ExtUUID == uuid && e.InstanceId == 0 && !e.Opened;
  });
  if (it == entries_.end()) return std::nullopt;
  // A failed open, or a success with id 0 that could not be told apart from a pending entry,
  // removes the entry instead of leaving it to catch a later reply.
  if (result != 0 || instance_id == 0) {
    entries_.erase(it);
    return std::nullopt;
  }
  it->InstanceId = instance_id;
  it->Opened = true;
  it->Options.assign(options);
  return *it;
}

bool TExtenObjTable::RemoveById(std::string_view uuid, uint32_t instance_id) {
  if (instance_id == 0) return false;
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const TExtenObj& e) {
    return e.ExtUUID == uuid && e.InstanceId == instance_id;
  });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

size_t TExtenObjTable::RemoveTransport(std::string_view uuid) {
  return std::erase_if(entries_, [&](const TExtenObj& e) { return e.ExtUUID == uuid; });
}

const TExtenObj* TExtenObjTable::Find(std::string_view uuid, std::string_view owner, uint32_t item_id) const {
  const std::string key = LowerCase(std::string(owner));
  for (const TExtenObj& e : entries_) {
    if (e.ExtUUID == uuid && e.ItemId == item_id && e.Owner == key) return &e;
  }
  return nullptr;
}

const TExtenObj* TExtenObjTable::FindById(std::string_view uuid, uint32_t instance_id) const {
  if (instance_id == 0) return nullptr;
  for (const TExtenObj& e : entries_) {
    if (e.ExtUUID == uuid && e.InstanceId == instance_id) return &e;
  }
  return nullptr;
}

uint32_t TExtenObjTable::Count(std::string_view uuid) const {
  return static_cast<uint32_t>(
      std::count_if(entries_.begin(), entries_.end(), [&](const TExtenObj& e) { return e.ExtUUID == uuid; }));
}

}  // namespace korvel
