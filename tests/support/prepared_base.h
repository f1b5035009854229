// Test accounts written straight into a test server's database before the
// server starts, through the real user database library, and the fixture
// the protocol tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/u_tarvo_base.h"
#include "server/contacts/u_tarvo_cl.h"
#include "tests/support/pg_user_base.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {

// Opens the server's user base while the server is stopped, through the
// library its settings name: TarvoDB, whose tables the embedded library
// writes when this goes out of scope, or the PostgreSQL database, where
// every change is committed before it returns.
class TPreparedBase {
 public:
  explicit TPreparedBase(const TestServer& server);
  bool Bound() const { return base_.Bound(); }
  TTarvoBase& Base() { return base_; }
  // An account whose login with password succeeds.
  ::testing::AssertionResult AddAccount(const std::string& name, const std::string& password);
  // Stores owner's contact list holding these contacts, in order.
  ::testing::AssertionResult StoreContacts(const std::string& owner, const std::vector<TNewContact>& contacts);

 private:
  TTarvoBase base_;
};

// One test server on loopback per test, on the user base library Kind()
// names (the embedded one unless a suite runs on each, below).
class TServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  virtual TUserBaseKind Kind() const { return TUserBaseKind::kEmbedded; }
  // Connects and logs in; fails the test otherwise.
  void LogInAs(TTestClient& c, const std::string& name, const std::string& password);

  TestServer server_;
};

// A suite's tests run against each user base library: derive from the
// suite's fixture, write the cases that touch the user base as TEST_P and
// instantiate them with EachUserBase() and UserBaseParamName.
template <class Fixture>
class TOnEachBase : public Fixture, public ::testing::WithParamInterface<TUserBaseKind> {
 protected:
  TUserBaseKind Kind() const override { return this->GetParam(); }
};

inline auto EachUserBase() { return ::testing::Values(TUserBaseKind::kEmbedded, TUserBaseKind::kPostgres); }

// "Embedded" or "Postgres": ctest labels the second kind by this name.
inline std::string UserBaseParamName(const ::testing::TestParamInfo<TUserBaseKind>& info) {
  return UserBaseName(info.param);
}

}  // namespace korvel
