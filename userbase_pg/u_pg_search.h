// Searching accounts that are not all in memory: each account row carries,
// beside its record, the search fields in the form the shared matcher
// compares them (names folded, interests lower-cased, the birth date as a
// calendar date), so that PostgreSQL answers a search with exactly the
// accounts the matcher would accept, every value given as a parameter.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/u_base_types.h"
#include "userbase/u_base_search.h"
#include "userbase_pg/u_pg_conn.h"

namespace korvel {

// The search columns of krv_accounts, in the order of SearchParams.
inline constexpr const char kPgSearchColumns[] =
    "s_nick, s_first, s_last, s_city, s_email, s_addemail, s_country, s_lang, s_addlang,"
    " s_gender, s_birth_y, s_birth_m, s_birth_d, s_zodiac, s_interests, s_avatar";
inline constexpr int kPgSearchColumnCount = 16;

// The UTF-16LE bytes of a text: the form of the keys and folded columns.
std::string Utf16LeBytes(std::u16string_view text);

// Appends the account's search column values, in kPgSearchColumns order.
void AppendSearchParams(const TTarvoUser& u, TPgParams& params);
// "$first::bytea, ..." for an INSERT's values.
std::string SearchPlaceholders(int first);
// "s_nick = $first::bytea, ..." for an UPDATE.
std::string SearchAssignments(int first);

// Fills the search columns of rows written without them (by an older
// library, or by another writer that does not know them). False when the
// database did not answer.
bool IndexUnsearchable(TPgConn& conn);

// A statement for the rows matching a request (not online-only: presence
// is in memory), "SELECT row ... ORDER BY row", with its parameters.
struct TPgSearchQuery {
  bool none = false;  // nothing can match: no statement
  std::string sql;
  TPgParams params;
};
TPgSearchQuery BuildSearchQuery(const TSearchCriteria& c, const TCivilDate& today);

// The accounts that hide behind `AvatarHash`: rows holding this digest (its
// 16 bytes), counted up to limit.
int CountAvatarRows(TPgConn& conn, const std::string& digest, int limit);

// The paging state of a search answered by the database: the matching rows
// of the last request, and the records of the hits read so far.
class TPgStoredSearch {
 public:
  struct TKey {
    TSearchRequest request;
    uint64_t data_version = 0;
    uint64_t status_version = 0;
    int64_t today = 0;
  };
  // The cached rows when key still describes them.
  const std::vector<uint32_t>* Cached(const TKey& key, const TSearchMatcher& m) const;
  const std::vector<uint32_t>& Store(const TKey& key, std::vector<uint32_t> rows);
  void Clear();

  // The stored record of a hit; read with the next hits (one round trip
  // for a page of replies). Null when the database did not answer.
  const TTarvoUser* Record(TPgConn& conn, uint32_t row);

  // Hits read per round trip: a page of replies.
  static constexpr size_t kReadAhead = kMaxSearchHits;

 private:
  bool valid_ = false;
  TKey key_;
  std::vector<uint32_t> rows_;
  std::unordered_map<uint32_t, TTarvoUser> records_;
};

}  // namespace korvel
