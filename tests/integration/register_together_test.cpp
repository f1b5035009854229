// Many registrations arriving at once: the server may confirm them together
// (one commit for a turn of its loop, with the PostgreSQL user base), yet
// every client gets the answer for its own request, and only after the
// account is kept.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/u_tarvo_const.h"
#include "tests/support/pg_user_base.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;

constexpr char kAdminKey[] = "together-admin-key";

class RegisterTogetherTest : public ::testing::TestWithParam<TUserBaseKind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Ready());
    server_.Set("CurAdminKey", kAdminKey);
    server_.Set("DisableAntiFlood", 1);
    if (GetParam() == TUserBaseKind::kPostgres) {
      std::string why;
      ASSERT_TRUE(UsePostgresBase(server_, why)) << why;
    }
    ASSERT_TRUE(server_.Start()) << server_.Output();
  }

  bool Login(const std::string& name, const std::string& password) {
    TTestClient c;
    return c.Connect(server_.Port()) && c.HelloAndLogin(name, password).Ok();
  }

  TestServer server_;
};

TEST_P(RegisterTogetherTest, EachOfManyAtOnceGetsItsOwnAnswer) {
  {
    TTestClient c;
    ASSERT_TRUE(c.Connect(server_.Port()));
    const TReply r = c.Register("taken", "old-pw", "taken@example.org", kAdminKey);
    ASSERT_TRUE(r.Ok()) << static_cast<int>(r.status) << " code " << r.code.value_or(999);
  }
  struct TCase {
    std::string name;
    uint16_t want;  // TRegisterResult; kTwin: one of the two is created
  };
  constexpr uint16_t kTwin = 0xFFFF;
  std::vector<TCase> cases;
  for (int i = 0; i < 40; ++i) cases.push_back({"user" + std::to_string(i), 0});
  cases.push_back({"taken", static_cast<uint16_t>(TRegisterResult::kExists)});
  cases.push_back({"Taken", static_cast<uint16_t>(TRegisterResult::kExists)});
  cases.push_back({"twin", kTwin});
  cases.push_back({"TWIN", kTwin});
  cases.push_back({"bad name!", static_cast<uint16_t>(TRegisterResult::kBadName)});
  for (int i = 40; i < 60; ++i) cases.push_back({"user" + std::to_string(i), 0});

  // Everybody says hello first, then all the requests go out back to back,
  // so that they reach the server together.
  std::vector<std::unique_ptr<TTestClient>> clients;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto c = std::make_unique<TTestClient>();
    ASSERT_TRUE(c->Connect(server_.Port())) << i;
    ASSERT_TRUE(c->RegistrationHello().Ok()) << i;
    clients.push_back(std::move(c));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    TWtldBuilder fields;
    // Each its own password, so that a login proves whose request made it.
    fields.Text(0x0001, cases[i].name).Text(0x0002, "pw-" + std::to_string(i)).Text(0x0003, "a@example.org");
    fields.Text(0x0004, kAdminKey);
    ASSERT_TRUE(clients[i]->Send(kBexCommon, kCommonRegister, fields, 1000 + i)) << i;
  }
  int twins_created = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const TReply r = clients[i]->AwaitReply(kBexCommon, kCommonRegisterReply);
    ASSERT_TRUE(r.expected);
    EXPECT_EQ(r.bex.request_id, 1000 + i);
    ASSERT_TRUE(r.code.has_value());
    if (cases[i].want == kTwin) {
      EXPECT_TRUE(*r.code == 0 || *r.code == static_cast<uint16_t>(TRegisterResult::kExists))
          << *r.code;
      if (*r.code == 0) {
        ++twins_created;
        EXPECT_TRUE(Login("twin", "pw-" + std::to_string(i)));
      }
    } else {
      EXPECT_EQ(*r.code, cases[i].want);
    }
    EXPECT_TRUE(clients[i]->ExpectClosed().closed);
  }
  EXPECT_EQ(twins_created, 1);

  // What was confirmed is kept, under the password of its own request.
  ASSERT_TRUE(server_.Stop());
  ASSERT_TRUE(server_.Start()) << server_.Output();
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].want != 0) continue;
    EXPECT_TRUE(Login(cases[i].name, "pw-" + std::to_string(i))) << cases[i].name;
  }
  EXPECT_TRUE(Login("taken", "old-pw"));
}

INSTANTIATE_TEST_SUITE_P(Bases, RegisterTogetherTest,
                         ::testing::Values(TUserBaseKind::kEmbedded, TUserBaseKind::kPostgres),
                         [](const auto& info) { return UserBaseName(info.param); });

}  // namespace
}  // namespace korvel
