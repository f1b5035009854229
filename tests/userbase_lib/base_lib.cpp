/*
 * Opens a user base library with dlopen, binds its exports to typed function pointers, and gives
 * each test a store of its own. TBaseUnderTest::Prepare picks the library by kind and opens it.
 * For the PostgreSQL kinds it also creates a uniquely named database and points the library at it.
 * Load then hands the scratch directory to LoadUserBase. The destructor undoes this in reverse
 * order: FreeUserBase, dlclose, then dropping the database.
 */
#include "tests/userbase_lib/base_lib.h"

#include <atomic>

namespace korvel::test {

bool TBaseLib::Open(const std::string& path, std::string& why) {
  // RTLD_NOW resolves every symbol at open time, so a library with an unresolved dependency fails
  // here, with dlerror's text, instead of at its first call.
  module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    why = dlerror();
    return false;
  }
  bool ok = true;
// A missing export does not stop the lookups: each missing name is appended to why, so one failure
// reports all of them at once.
#define KRV_FN(name)                                                   \
  name = reinterpret_cast<decltype(name)>(dlsym(module, #name));       \
  if (name == nullptr) {                                               \
    ok = false;                                                        \
    why += " " #name;                                                  \
  }
  KRV_FN(LoadUserBase) KRV_FN(FreeUserBase) KRV_FN(TickUserBase) KRV_FN(GetAccountAuth)
  KRV_FN(GetAccountData) KRV_FN(UpdAccountData) KRV_FN(GetAccountCL) KRV_FN(UpdAccountCL)
  KRV_FN(DelAccountCL) KRV_FN(GetAccountOffMsgs) KRV_FN(UpdAccountOffMsgs)
  KRV_FN(DelAccountOffMsgs) KRV_FN(GetAccountOffAuth) KRV_FN(UpdAccountOffAuth)
  KRV_FN(DelAccountOffAuth) KRV_FN(SearchUsers) KRV_FN(UpdAccountStatus) KRV_FN(AddAccount)
  KRV_FN(DelAccount) KRV_FN(BanAccount) KRV_FN(GetAccountsCount) KRV_FN(GetUserAvatar)
  KRV_FN(SaveUserAvatar) KRV_FN(EnumAccounts) KRV_FN(GetSaveStatus)
#undef KRV_FN
  SetPgConnection = reinterpret_cast<decltype(SetPgConnection)>(dlsym(module, "SetPgConnection"));
  SetPgWorkingSet = reinterpret_cast<decltype(SetPgWorkingSet)>(dlsym(module, "SetPgWorkingSet"));
  if (!ok) why = "missing exports:" + why;
  return ok;
}

void TBaseLib::Close() {
  if (module != nullptr) dlclose(module);
  module = nullptr;
}

TPgTestServer& TBaseUnderTest::Postgres() { return SharedPgTestServer(); }

TBaseUnderTest::~TBaseUnderTest() {
  // FreeUserBase is null when Open failed or was never reached, so the destructor is still usable
  // after a failed Prepare.
  if (lib_.FreeUserBase != nullptr) lib_.FreeUserBase();
  lib_.Close();
  // database_ stays empty for the embedded kind and when Prepare failed before naming a database;
  // FORCE drops it even while the library's connections are still open.
  if (!database_.empty() && Postgres().running()) {
    Postgres().Psql("postgres", "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
  }
}

bool TBaseUnderTest::Prepare(std::string& why) {
  const char* path = kind_ == TLibKind::kEmbedded ? KORVEL_BASE32_LIB : KORVEL_BASEPG_LIB;
  if (!lib_.Open(path, why)) return false;
  if (kind_ == TLibKind::kEmbedded) return true;
  TPgTestServer& pg = Postgres();
  if (!pg.running()) {
    why = "test PostgreSQL: " + pg.problem();
    return false;
  }
  // One counter is shared by every instance, so with the process id each name is unique across
  // tests and concurrent test processes, e.g. pid 4242 gives krvtest_4242_0, then krvtest_4242_1.
  static std::atomic<int> next{0};
  database_ = "krvtest_" + std::to_string(::getpid()) + "_" + std::to_string(next++);
  if (!pg.CreateDatabase(database_)) {
    why = "cannot create database " + database_;
    return false;
  }
  // Checked after the database exists; the destructor still drops it because database_ is already
  // set.
  if (lib_.SetPgConnection == nullptr || lib_.SetPgWorkingSet == nullptr) {
    why = "no SetPgConnection or SetPgWorkingSet export";
    return false;
  }
  // Set every time: the library may stay loaded from an earlier test.
  lib_.SetPgWorkingSet(kind_ == TLibKind::kPostgresFirstUse ? 1 : 0);
  const std::u16string conninfo = Utf8ToUtf16(pg.ConnInfo(database_));
  lib_.SetPgConnection(conninfo.c_str(), u"", 2000);
  return true;
}

uint16_t TBaseUnderTest::Load() {
  // 77 is preset so that a LoadUserBase that never writes its result shows a code no test expects.
  uint16_t res = 77;
  const std::u16string dir = Utf8ToUtf16(dir_.path());
  lib_.LoadUserBase(dir.c_str(), &res);
  return res;
}

}  // namespace korvel::test
