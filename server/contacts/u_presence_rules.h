// The decisions of presence that need no connection: what an observer is
// shown of a subject, whether a requester may see an account, and the
// encodings of contact online (family 0x0003 subtype 0x0006) and of the own
// presence information (subtype 0x0009). The server applies them to its
// connections in u_server_presence.cpp; keeping them pure lets the privacy
// matrix be tested as a table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/u_tarvo_srv_types.h"
#include "server/contacts/u_tarvo_cl_rules.h"

namespace korvel {

// What an observer is shown of a subject after an evaluation.
enum class TPresenceView : uint8_t {
  kNothing,  // the observer's view stays as it is
  kOnline,   // contact online, with the subject's status
  kOffline,  // contact offline, unless already shown offline
};

// The observer's contact for the subject takes part in presence: a contact
// of this server, authorised, and not ignored outside the list.
inline bool ReceivesPresenceOf(const TTarvoItem& observer_item) {
  return observer_item.type == kItemContact && observer_item.transport_id == 0 &&
         !observer_item.not_authorised && observer_item.privacy != kPrivacyIgnoreOutside;
}

// Evaluates subject S for observer O. observer_item: O's contact for S (null
// when O does not list S); subject_privacy: the privacy type of S's contact
// for O (0 when S does not list O); status: S's status.
TPresenceView EvaluatePresence(const TTarvoItem* observer_item, uint8_t subject_privacy,
                               uint32_t status);

// Whether a requester may see an account that is logged in with this status,
// given the privacy type of the account's contact for the requester (0 when
// it has none). The answer of "get presence as seen by".
bool MaySeePresence(uint8_t subject_privacy, uint32_t status);

// Receiver detail flags: what a connection wants of its contacts' presence.
constexpr uint32_t kDetailClientName = 0x1;  // client name and version
constexpr uint32_t kDetailClientText1 = 0x2;
constexpr uint32_t kDetailClientText2 = 0x4;
constexpr uint32_t kDetailTransportData = 0x8;
// The flags that change the encoding; contact online is the same for every
// receiver whose flags agree on these bits.
constexpr uint32_t kDetailMask = 0xF;

// The data of contact online: the subject's presence record as a receiver
// with these detail flags sees it, the fields in their fixed order.
// Appends to out.
void AppendContactOnline(const TStatusInfo& subject, uint32_t receiver_flags, std::string& out);
std::string ContactOnlineData(const TStatusInfo& subject, uint32_t receiver_flags);

// The data of contact offline.
std::string ContactOfflineData(std::string_view account);

// The data of the own presence information: the login facts of info, then
// the counted block echoing the connection's client information in own.
std::string OwnPresenceData(const TOwnPresInfo& info, const TStatusInfo& own);

}  // namespace korvel
