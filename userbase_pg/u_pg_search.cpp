#include "userbase_pg/u_pg_search.h"

#include <algorithm>
#include <cmath>

#include "userbase/u_base_names.h"
#include "userbase/u_base_files.h"
#include "userbase/u_base_records.h"

namespace korvel {

namespace {

struct TColumn {
  const char* name;
  const char* type;
};
// Names and types in the order of kPgSearchColumns.
constexpr TColumn kColumns[kPgSearchColumnCount] = {
    {"s_nick", "bytea"},  {"s_first", "bytea"},   {"s_last", "bytea"},     {"s_city", "bytea"},
    {"s_email", "bytea"}, {"s_addemail", "bytea"}, {"s_country", "int4"},  {"s_lang", "int4"},
    {"s_addlang", "int4"}, {"s_gender", "int4"},   {"s_birth_y", "int8"},  {"s_birth_m", "int4"},
    {"s_birth_d", "int4"}, {"s_zodiac", "int4"},   {"s_interests", "text"}, {"s_avatar", "bytea"},
};

std::string FoldedBytes(const TWideStr& s) {
  std::u16string f;
  FoldInto(s.view(), f);
  return Utf16LeBytes(f);
}

// Each code unit as '|' and four hex digits: a substring match of two such
// texts can only start at a unit boundary, so it is exactly the matcher's
// substring match of the units (text columns cannot hold NUL, and bytes
// could match across units).
std::string UnitsText(std::u16string_view units) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(units.size() * 5);
  for (const char16_t c : units) {
    out.push_back('|');
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 15]);
  }
  return out;
}

std::string Placeholder(int n, const char* type) {
  return "$" + std::to_string(n) + "::" + type;
}

// Rows indexed per statement: 17 parameters each, well within the
// protocol's 65535.
constexpr int kIndexBatch = 500;

}  // namespace

std::string Utf16LeBytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

void AppendSearchParams(const TTarvoUser& u, TPgParams& p) {
  p.Bytes(FoldedBytes(u.Nick)).Bytes(FoldedBytes(u.FirstName)).Bytes(FoldedBytes(u.LastName));
  p.Bytes(FoldedBytes(u.City)).Bytes(FoldedBytes(u.Email)).Bytes(FoldedBytes(u.AddEmail));
  p.Int(u.CountryCode).Int(u.LangCode).Int(u.AddLangCode).Int(u.Gender);
  // The matcher's rule: no birth date (0, or not a usable date) matches no
  // age and no sign; month 0 says so here.
  const TCivilDate birth = u.BirthDate == 0 ? TCivilDate{} : CivilDate(u.BirthDate);
  p.Int(birth.month == 0 ? 0 : birth.year).Int(birth.month).Int(birth.month == 0 ? 0 : birth.day);
  p.Int(ZodiacSign(birth.month, birth.day));
  p.Text(UnitsText(LowerText(u.Interests.view())));
  p.Bytes(Utf16LeBytes(u.AvatarHash.view()));
}

std::string SearchPlaceholders(int first) {
  std::string out;
  for (int i = 0; i < kPgSearchColumnCount; ++i) {
    if (i != 0) out += ", ";
    out += Placeholder(first + i, kColumns[i].type);
  }
  return out;
}

std::string SearchAssignments(int first) {
  std::string out;
  for (int i = 0; i < kPgSearchColumnCount; ++i) {
    if (i != 0) out += ", ";
    out += std::string(kColumns[i].name) + " = " + Placeholder(first + i, kColumns[i].type);
  }
  return out;
}

bool IndexUnsearchable(TPgConn& conn) {
  for (;;) {
    // s_nick is never NULL in a row written with its search columns.
    const std::string select =
        "SELECT row, rec FROM krv_accounts WHERE s_nick IS NULL LIMIT " + std::to_string(kIndexBatch);
    TPgResult r = conn.Exec(select.c_str());
    if (!r.ok()) return false;
    if (r.rows() == 0) return true;
    TPgParams params;
    std::string values;
    int n = 1;
    for (int i = 0; i < r.rows(); ++i) {
      TTarvoUser u;
      // A record that cannot be read still gets columns (matching nothing
      // but what its empty fields match), or it would be read again forever.
      ParseUserRecord(r.bytes(i, 1), u);
      if (!values.empty()) values += ", ";
      values += "(" + Placeholder(n, "int8") + ", " + SearchPlaceholders(n + 1) + ")";
      n += 1 + kPgSearchColumnCount;
      params.Int(r.int8(i, 0));
      AppendSearchParams(u, params);
    }
    std::string set;
    for (int i = 0; i < kPgSearchColumnCount; ++i) {
      if (i != 0) set += ", ";
      set += std::string(kColumns[i].name) + " = v." + kColumns[i].name;
    }
    const std::string sql = "UPDATE krv_accounts SET " + set + " FROM (VALUES " + values +
                            ") AS v (row, " + kPgSearchColumns + ") WHERE krv_accounts.row = v.row";
    if (!conn.Exec(sql.c_str(), params).ok()) return false;
  }
}

TPgSearchQuery BuildSearchQuery(const TSearchCriteria& c, const TCivilDate& today) {
  TPgSearchQuery q;
  std::string where;
  int n = 0;
  // Each criterion is a constant text; the values are parameters.
  auto add = [&](const std::string& cond) {
    where += where.empty() ? " WHERE " : " AND ";
    where += cond;
  };
  auto param = [&](const char* type) { return Placeholder(++n, type); };
  if (c.by_account) {
    add("key = " + param("bytea"));
    q.params.Bytes(Utf16LeBytes(c.account));
  } else if (c.by_email) {
    const std::string p = param("bytea");
    add("(s_email = " + p + " OR s_addemail = " + p + ")");
    q.params.Bytes(Utf16LeBytes(c.email));
  } else {
    if (!c.any_criterion) {
      q.none = true;
      return q;
    }
    const struct {
      const std::u16string& value;
      const char* column;
    } texts[] = {{c.nick, "s_nick"}, {c.first, "s_first"}, {c.last, "s_last"}, {c.city, "s_city"}};
    for (const auto& t : texts) {
      if (t.value.empty()) continue;
      add(std::string(t.column) + " = " + param("bytea"));
      q.params.Bytes(Utf16LeBytes(t.value));
    }
    if (c.country != 0) {
      add("s_country = " + param("int4"));
      q.params.Int(c.country);
    }
    if (c.language != 0) {
      const std::string p = param("int4");
      add("(s_lang = " + p + " OR s_addlang = " + p + ")");
      q.params.Int(c.language);
    }
    if (c.gender != 0) {
      add("s_gender = " + param("int4"));
      q.params.Int(c.gender);
    }
    if (c.use_age || c.zodiac != 0) add("s_birth_m <> 0");
    if (c.use_age) {
      // Whole years, one less before this year's birthday.
      const std::string y = param("int8"), m = param("int4"), d = param("int4");
      const std::string lo = param("int8"), hi = param("int8");
      add("(" + y + " - s_birth_y - CASE WHEN " + m + " < s_birth_m OR (" + m + " = s_birth_m AND " +
          d + " < s_birth_d) THEN 1 ELSE 0 END) BETWEEN " + lo + " AND " + hi);
      q.params.Int(today.year).Int(today.month).Int(today.day).Int(c.min_age).Int(c.max_age);
    }
    if (c.zodiac != 0) {
      add("s_zodiac = " + param("int4"));
      q.params.Int(c.zodiac);
    }
    if (!c.interests.empty()) {
      add("strpos(s_interests, " + param("text") + ") > 0");
      q.params.Text(UnitsText(c.interests));
    }
  }
  // Positions are uint32 cursors: a row beyond them cannot be paged to.
  q.sql = "SELECT row FROM krv_accounts" + where + (where.empty() ? " WHERE" : " AND") +
          " row < 4294967295 ORDER BY row";
  return q;
}

int CountAvatarRows(TPgConn& conn, const std::string& digest, int limit) {
  std::u16string units;
  for (const char b : digest) units.push_back(static_cast<unsigned char>(b));
  TPgResult r = conn.Exec(
      "SELECT count(*)::int8 FROM (SELECT 1 FROM krv_accounts WHERE s_avatar = $1 LIMIT $2::int8) h",
      TPgParams().Bytes(Utf16LeBytes(units)).Int(limit));
  // Unknown counts as shared: a picture is kept rather than lost.
  if (!r.ok() || r.rows() != 1) return limit;
  return static_cast<int>(r.int8(0, 0));
}

// ---- Paging ----------------------------------------------------------------

const std::vector<uint32_t>* TPgStoredSearch::Cached(const TKey& key,
                                                     const TSearchMatcher& m) const {
  if (!valid_ || key_.data_version != key.data_version ||
      (m.UsesStatus() && key_.status_version != key.status_version) ||
      (m.UsesToday() && key_.today != key.today) || !SameRequest(key_.request, key.request)) {
    return nullptr;
  }
  return &rows_;
}

const std::vector<uint32_t>& TPgStoredSearch::Store(const TKey& key, std::vector<uint32_t> rows) {
  key_ = key;
  rows_ = std::move(rows);
  records_.clear();
  valid_ = true;
  return rows_;
}

void TPgStoredSearch::Clear() {
  valid_ = false;
  rows_.clear();
  records_.clear();
}

const TTarvoUser* TPgStoredSearch::Record(TPgConn& conn, uint32_t row) {
  if (auto it = records_.find(row); it != records_.end()) return &it->second;
  auto from = std::lower_bound(rows_.begin(), rows_.end(), row);
  std::string list = "{";
  for (size_t i = 0; from != rows_.end() && i < kReadAhead; ++i, ++from) {
    if (list.size() > 1) list += ',';
    list += std::to_string(*from);
  }
  list += '}';
  if (list == "{}") list = "{" + std::to_string(row) + "}";
  TPgResult r = conn.Exec("SELECT row, rec FROM krv_accounts WHERE row = ANY($1::int8[])",
                          TPgParams().Text(std::move(list)));
  if (!r.ok()) return nullptr;
  // Pages of one search only: the records of earlier pages are done with.
  records_.clear();
  for (int i = 0; i < r.rows(); ++i) {
    TTarvoUser u;
    if (ParseUserRecord(r.bytes(i, 1), u)) {
      records_[static_cast<uint32_t>(r.int8(i, 0))] = std::move(u);
    }
  }
  const auto it = records_.find(row);
  return it == records_.end() ? nullptr : &it->second;
}

}  // namespace korvel
