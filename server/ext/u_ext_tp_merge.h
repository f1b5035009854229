// The contact lists a transport reports (events 0x0005 to 0x0007 of the
// transport family): reading them, and merging them into the owner's list
// under the transport item.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/contacts/u_tarvo_cl.h"

namespace korvel {

struct TTpContact {
  std::string Account;
  std::string Nick;
  std::string Group;
  uint8_t PrivacyType = 0;
  bool AuthFlag = false;  // the contact has not authorised the owner
};

enum class TTpListRead : uint8_t {
  kOk,         // all announced blocks were read
  kMalformed,  // count 0 or the data ended early (what was read is kept)
  kOversized,  // a block above 131072 bytes: the connection closes
};

// u16 count, then per contact u32 length and a block of sTLDs.
TTpListRead ReadTransportList(std::string_view data, std::vector<TTpContact>& out);

// The group a transport's new contacts go to by default.
std::string DefaultTransportGroup(std::string_view title, std::string_view item_account);

// Each answers whether the list changed. A change is bracketed by the batch
// notices and published, and the owner's queue flushed, by the list.
// Merge (0x0005): full deletes this item's contacts missing from the list.
bool MergeTransportList(TTarvoCL& cl, uint32_t item_id, std::string_view default_group,
                        std::vector<TTpContact> list, bool full);
// Update (0x0006): existing contacts only; empty groups stay.
bool UpdateTransportList(TTarvoCL& cl, uint32_t item_id, const std::vector<TTpContact>& list);
// Delete (0x0007).
bool DeleteTransportList(TTarvoCL& cl, uint32_t item_id, const std::vector<TTpContact>& list);

}  // namespace korvel
