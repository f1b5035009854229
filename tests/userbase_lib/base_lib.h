// A user base library loaded as the server loads it (dlopen), with a fresh
// store per test: a scratch directory for the embedded library, a fresh
// database on the test PostgreSQL for the PostgreSQL one.
#pragma once

#include <dlfcn.h>

#include <memory>
#include <string>

#include "core/u_base_api.h"
#include "core/u_wide_str.h"
#include "tests/support/pg_test_server.h"
#include "tests/userbase/userbase_test_util.h"

namespace korvel::test {

// The PostgreSQL library twice: holding every account from the start, and
// reading each at its first use.
enum class TLibKind { kEmbedded, kPostgres, kPostgresFirstUse };

inline const char* LibName(TLibKind k) {
  switch (k) {
    case TLibKind::kEmbedded: return "Embedded";
    case TLibKind::kPostgres: return "Postgres";
    case TLibKind::kPostgresFirstUse: return "PostgresFirstUse";
  }
  return "?";
}

// The exports, by their declared types.
struct TBaseLib {
#define KRV_FN(name) decltype(&::name) name = nullptr;
  KRV_FN(LoadUserBase) KRV_FN(FreeUserBase) KRV_FN(TickUserBase) KRV_FN(GetAccountAuth)
  KRV_FN(GetAccountData) KRV_FN(UpdAccountData) KRV_FN(GetAccountCL) KRV_FN(UpdAccountCL)
  KRV_FN(DelAccountCL) KRV_FN(GetAccountOffMsgs) KRV_FN(UpdAccountOffMsgs)
  KRV_FN(DelAccountOffMsgs) KRV_FN(GetAccountOffAuth) KRV_FN(UpdAccountOffAuth)
  KRV_FN(DelAccountOffAuth) KRV_FN(SearchUsers) KRV_FN(UpdAccountStatus) KRV_FN(AddAccount)
  KRV_FN(DelAccount) KRV_FN(BanAccount) KRV_FN(GetAccountsCount) KRV_FN(GetUserAvatar)
  KRV_FN(SaveUserAvatar) KRV_FN(EnumAccounts) KRV_FN(GetSaveStatus)
#undef KRV_FN
  void (*SetPgConnection)(const char16_t*, const char16_t*, uint32_t) = nullptr;
  void (*SetPgWorkingSet)(uint32_t) = nullptr;
  void* module = nullptr;

  // False (with a reason in `why`) when the library or an export is missing.
  bool Open(const std::string& path, std::string& why);
  void Close();
};

// One test's store and its library, loaded.
class TBaseUnderTest {
 public:
  explicit TBaseUnderTest(TLibKind kind) : kind_(kind) {}
  ~TBaseUnderTest();

  // Opens the library and prepares its store; false with why.
  bool Prepare(std::string& why);
  // LoadUserBase's result code.
  uint16_t Load();
  void Free() { lib_.FreeUserBase(); }

  TBaseLib& lib() { return lib_; }
  TLibKind kind() const { return kind_; }
  // The test PostgreSQL of the program (started at first use), and this
  // test's database on it.
  static TPgTestServer& Postgres();
  const std::string& database() const { return database_; }
  // The embedded library's directory (with a trailing '/').
  const std::string& dir() const { return dir_.path(); }

 private:
  TLibKind kind_;
  TBaseLib lib_;
  TScratchDir dir_;
  std::string database_;
};

}  // namespace korvel::test
