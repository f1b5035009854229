// What a messaging client reads and writes in families 0x0005 (user details,
// search, secure changes) and 0x0006 (avatars) of the client port: request
// bodies to send and the server's replies decoded into plain records. Pure
// functions over byte strings, like u_client_proto; the details themselves
// travel in the account record's details form of u_tarvo_srv_types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/u_base_types.h"
#include "core/u_tarvo_srv_types.h"

namespace korvel::client {

// ---- Details --------------------------------------------------------------------

// Parameters (S 0x0005/0x0002).
struct TDetailsParams {
  uint32_t max_account_len = 0;
  uint32_t max_field_len = 0;
  uint32_t max_about_len = 0;
  bool allow_change_secure_email = false;
  bool allow_change_password = false;
  std::string change_url;  // where to change them instead; may be empty
};
std::optional<TDetailsParams> ParseDetailsParams(std::string_view data);

// Body of a details request (C 0x0005/0x0003).
std::string DetailsRequest(std::string_view account);

// Details reply (S 0x0005/0x0004). On result 0 user holds the details the
// server sent (the rest default); otherwise only user.AccountName is set.
struct TDetailsReply {
  uint16_t result = 0;
  TTarvoUser user;
};
std::optional<TDetailsReply> ParseDetailsReply(std::string_view data);
std::string DetailsResultText(uint16_t code);

// Body of an update of the own details (C 0x0005/0x0005): the details marked
// present in upd, in the update numbering, after the account.
std::string DetailsUpdateRequest(std::string_view account, const TDetailsUpdate& upd);
// Results of the update (S 0x0005/0x0006) and of the secure change (0x000A).
std::string DetailsUpdateResultText(uint16_t code);
std::string ChangeSecureResultText(uint16_t code);

// Body of a change of the secure e-mail and/or the password (C 0x0005/0x0009).
std::string ChangeSecureRequest(std::string_view account, std::string_view current_password,
                                const std::optional<std::string>& new_email,
                                const std::optional<std::string>& new_password);

// ---- Search ---------------------------------------------------------------------

// Body of a search (C 0x0005/0x0007): every text that is not empty and every
// number that is not 0 becomes a criterion, as in the user base's request.
std::string SearchRequest(const TSearchRequest& criteria);

// One search reply BEX (S 0x0005/0x0008).
struct TSearchHit {
  uint16_t result = 0;  // 0 a hit; 1 no hit, 2 bad request, 3 refused by the counter
  std::string account;
  std::string nick;
  std::string first_name;
  std::string last_name;
  uint8_t gender = 0;
  uint8_t age = 0;
  bool online = false;
  bool last = false;   // the last BEX of the answer
  uint32_t total = 0;  // on the last hit: all matching accounts
};
std::optional<TSearchHit> ParseSearchReply(std::string_view data);
std::string SearchResultText(uint16_t code);
constexpr uint16_t kSearchRefusedByCounter = 3;
// The user base hands out at most this many hits per search request.
constexpr uint32_t kSearchHitsPerPage = 30;

// ---- Avatars ----------------------------------------------------------------------

constexpr size_t kAvatarHashLen = 16;

// Parameters (S 0x0006/0x0002).
struct TAvatarParams {
  uint32_t max_file_size = 0;
  std::string own_hash;  // 16 bytes, or empty without an avatar
};
std::optional<TAvatarParams> ParseAvatarParams(std::string_view data);

// Body of an avatar request (C 0x0006/0x0003) for a 16-byte hash.
std::string AvatarRequest(std::string_view hash);
// Avatar reply (S 0x0006/0x0004).
struct TAvatarReply {
  uint16_t result = 0;  // 0 found, 1 not found, 2 capability 6 missing
  std::string hash;
  std::string picture;
};
std::optional<TAvatarReply> ParseAvatarReply(std::string_view data);

// Body of setting the avatar to picture (C 0x0006/0x0005), with its MD5 as
// the hash; and of removing it (an empty hash and no picture).
std::string SetAvatarRequest(std::string_view picture);
std::string RemoveAvatarRequest();
std::string SetAvatarResultText(uint16_t code);

// 32 hexadecimal digits (either case) as the 16 hash bytes; nullopt otherwise.
std::optional<std::string> ParseAvatarHash(std::string_view hex);

}  // namespace korvel::client
