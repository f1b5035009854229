/*
 * Opens a stopped test server's user base through the library its settings name, so tests can
 * write accounts and contact lists before the server runs. It also holds the shared fixture's
 * setup and login step. Each helper returns a gtest assertion result that carries the library's
 * nonzero code when it fails.
 */
#include "tests/support/prepared_base.h"

#include <filesystem>

#include "core/u_tarvo_params.h"
#include "core/u_tarvo_utils.h"

namespace korvel {

namespace {

// The library the server will load; the embedded one unless set.
std::string LibraryOf(const TestServer& server) {
  const std::string lib = server.Setting("UserBaseLib");
  return lib.empty() ? "KrvBase32.so" : lib;
}

}  // namespace

TPreparedBase::TPreparedBase(const TestServer& server) : base_(server.Path(LibraryOf(server))) {
  // The server's own statement timeout by default; no password: the test
  // PostgreSQL trusts loopback.
  base_.SetPgConnection(server.SettingIn("PostgreSQL", "ConnInfo"), "", 2000);
  // create_directories does nothing when the directory exists, so a second TPreparedBase on the
  // same server opens the same TarvoDB.
  const std::string dir = server.Path("TarvoDB");
  std::filesystem::create_directories(dir);
  base_.LoadBase(dir);
}

::testing::AssertionResult TPreparedBase::AddAccount(const std::string& name,
                                                     const std::string& password) {
  TTarvoUser user;
  user.AccountName = TWideStr::FromUtf8(name);
  // The stored value is the Base64 of the same PasswordHash(name, password) that the client's
  // LoginProof starts from, so a later Hello and Login with this password match it.
  user.PasswordHash = TWideStr::FromUtf8(Base64Encode(PasswordHash(name, password)));
  user.RegDate = NowUtc();
  const uint16_t res = base_.AddAccount(user);
  if (res == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "adding " << name << " gave " << res;
}

::testing::AssertionResult TPreparedBase::StoreContacts(const std::string& owner,
                                                        const std::vector<TNewContact>& contacts) {
  TTarvoCL list(DefaultServerParams());
  for (const TNewContact& c : contacts) {
    // A zero return means the contact could not be listed, and the test fails before anything is
    // stored.
    if (list.AddContactIfMissing(c) == 0) {
      return ::testing::AssertionFailure() << owner << " cannot list " << c.account;
    }
  }
  const uint16_t res = base_.UpdateContactList(owner, list.StoredRecord(owner));
  if (res == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "storing the list of " << owner << " gave " << res;
}

void TServerTest::SetUp() {
  ASSERT_TRUE(server_.Ready());
  // Runs only after Ready succeeded, so each test of a Postgres run gets its own new database.
  if (Kind() == TUserBaseKind::kPostgres) {
    std::string why;
    ASSERT_TRUE(UsePostgresBase(server_, why)) << why;
  }
}

void TServerTest::LogInAs(TTestClient& c, const std::string& name, const std::string& password) {
  ASSERT_TRUE(c.Connect(server_.Port()));
  TReply r = c.HelloAndLogin(name, password);
  ASSERT_TRUE(r.Ok()) << name << " code " << r.code.value_or(0);
}

}  // namespace korvel
