// Test accounts written straight into a test server's database before the
// server starts, through the real user database library, and the fixture
// the protocol tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/u_tarvo_base.h"
#include "server/contacts/u_tarvo_cl.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {

// Opens the server's TarvoDB while the server is stopped; the library
// writes its tables when this goes out of scope.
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

// One test server on loopback per test.
class TServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Ready()); }
  // Connects and logs in; fails the test otherwise.
  void LogInAs(TTestClient& c, const std::string& name, const std::string& password);

  TestServer server_;
};

}  // namespace korvel
