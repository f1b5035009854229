// The fixture of the admin port tests: a server on loopback with the
// admin listener on, and the requests of a console as small helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/u_admin_params.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "tests/support/prepared_base.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {

class AdminService : public TServerTest {
 protected:
  void SetUp() override {
    TServerTest::SetUp();
    server_.Set("BindAddress", "127.0.0.1");
    server_.Set("StartAdmin", 1);
  }

  bool StartServer() {
    return server_.Start() && server_.WaitListening(server_.AdminPort());
  }

  std::string Key() const { return TestServer::ReadFile(server_.Path("adminkey.txt")); }

  // Connects to the admin port and logs in with the key in "adminkey.txt".
  void Admin(TTestClient& c) {
    ASSERT_TRUE(c.Connect(server_.AdminPort()));
    TReply r = c.Request(kBexAdmin, kAdmLogin, TWtldBuilder().Bytes(1, Key()), kAdmLoginReply);
    ASSERT_TRUE(r.Ok());
  }

  // A request and its reply, passing over user count notices.
  TWtldList Ask(TTestClient& c, uint16_t subtype, std::string_view data, uint16_t reply) {
    EXPECT_TRUE(c.Send(kBexAdmin, subtype, data, 77));
    TRecvResult r = c.ReceiveUntil(kBexAdmin, reply);
    EXPECT_TRUE(r.Ok()) << "no reply " << reply << " to " << subtype;
    EXPECT_EQ(r.Ok() ? r->request_id : 77u, 77u);
    return r.Fields();
  }

  // One account operation's result code (and the reply's fields).
  uint16_t Oper(TTestClient& c, TAdminOperCode code, std::string_view account, TWtldBuilder more = {},
                TWtldList* fields = nullptr) {
    TWtldBuilder b;
    b.U16(1, static_cast<uint16_t>(code)).Text(2, account);
    std::string data = b.Data() + more.Data();
    TWtldList f = Ask(c, kAdmUserOper, data, kAdmUserOperReply);
    if (fields != nullptr) *fields = f;
    return f.U16(1).value_or(0xFFFF);
  }

  // The results of one set request, in the order they came.
  std::vector<std::pair<uint32_t, uint16_t>> Set(TTestClient& c, const TWtldBuilder& params) {
    std::vector<std::pair<uint32_t, uint16_t>> out;
    const TWtldList reply = Ask(c, kAdmSetNewParams, params, kAdmSetNewParamsReply);
    for (const auto& [type, value] : reply.Items()) {
      out.emplace_back(type, value.size() == 2 ? LoadU16BE(value.data()) : 0xFFFF);
    }
    return out;
  }

  TWtldList Params(TTestClient& c) { return Ask(c, kAdmGetSrvParams, {}, kAdmSrvParams); }
};

}  // namespace korvel
