// How tarvo shows things to a person: status names both ways, the contact
// list as a tree, and one readable line (or a few) per thing the server sends.
// Pure functions; the text they return is safe to print on a terminal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/u_client_details.h"
#include "client/u_client_proto.h"
#include "client/u_tarvo_client.h"
#include "core/u_base_types.h"
#include "core/u_tarvo_srv_types.h"

namespace korvel::tarvo {

// Text from the network made printable: invalid UTF-8 replaced, and control
// characters (C0 except tab and newline, DEL, C1) shown as "?" so a message
// cannot drive the terminal. Continuation lines are indented by indent.
std::string SafeText(std::string_view bytes, std::string_view indent = "    ");

// A status by name (online, invisible, invisible-all, ffc, home, work,
// lunch, away, na, occupied, dnd; letter case and "-"/"_" ignored) or by
// number (decimal or 0x hex). std::nullopt when unknown; numbers a client
// may not set (11 to 0x7FFFFFFF) are returned too, the caller refuses them.
std::optional<uint32_t> ParseStatus(std::string_view text);
// The names ParseStatus knows, for help texts.
std::string StatusNamesHelp();

std::string PrivacyText(uint8_t privacy);

// The list as an indented tree; items under a group follow it. statuses
// (account -> status, from presence seen so far) decorates contacts.
std::string FormatContactList(const std::vector<client::TClItem>& items,
                              const std::map<std::string, uint32_t>* statuses = nullptr);

std::string FormatMessage(const client::TMessage& m);
// Typing (type 1, value 1 or 2) in words; any other as its numbers.
std::string FormatNotification(const client::TNotification& n);
std::string FormatPresence(const client::TPresence& p);
std::string FormatAuth(const client::TAuthMessage& a);
std::string FormatItemChange(const client::TItemChange& c);

// One BEX from the server in readable form; "" for those not worth showing
// (batch brackets, own presence echoes).
std::string FormatEvent(const client::TBex& bex);

// ---- Details and search ------------------------------------------------------

// One "Label: value" line per detail that is not empty or 0; the numbers of
// gender, country and language as numbers (their meaning is the clients').
std::string FormatDetails(const TTarvoUser& user);

// Whether --name is one of the detail options of set-details (nick,
// first-name, last-name, country, region, city, zip, address, language,
// language2, gender, birth-date, homepage, about, interests, email, email2,
// home-phone, work-phone, cell-phone, fax, company, department, position).
bool IsDetailOption(std::string_view name);
// Puts the value of detail option name into upd and marks it present; an
// error text when the value does not fit (a number out of range, a bad date).
std::optional<std::string> SetDetailOption(std::string_view name, std::string_view value, TDetailsUpdate& upd);

// The options of search that are criteria: email, nick, first-name,
// last-name, country, city, language, gender, min-age, max-age, zodiac,
// interests, online (a flag: value ignored).
bool IsSearchOption(std::string_view name);
std::optional<std::string> SetSearchOption(std::string_view name, std::string_view value, TSearchRequest& req);

// One search hit: account, nick, names, gender, age, online mark.
std::string FormatSearchHit(const client::TSearchHit& hit);

// "[hh:mm:ss] " of now, local time.
std::string Timestamp();

}  // namespace korvel::tarvo
