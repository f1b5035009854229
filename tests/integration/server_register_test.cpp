// Registration over the client port: every result code, the naming rules,
// the per-address limit and the admin key.
#include <gtest/gtest.h>

#include <string>

#include "core/u_tarvo_const.h"
#include "tests/support/prepared_base.h"
#include "tests/support/tarvo_test_client.h"
#include "tests/support/test_server.h"

namespace korvel {
namespace {

class ServerRegister : public TServerTest {
 protected:
  // Binds only the loopback address, which still accepts the 127.0.0.x sources that the helper
  // below connects from.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TServerTest::SetUp());
    server_.Set("BindAddress", "127.0.0.1");
    // The admin key that the limit and disabled-registration tests send later to get past the
    // refusals that apply to strangers.
    server_.Set("CurAdminKey", "k3y-of-the-admin");
  }

  // One registration from the given source address; the reply, and whether
  // the server closed afterwards.
  TReply Register(const std::string& name, const std::string& password, const std::string& email,
                  const std::string& admin_key = "", const std::string& source = "127.0.0.1") {
    // Uses a fresh connection for each call, so a registration never follows an earlier one on the
    // same socket.
    TTestClient c;
    TConnectOptions opts;
    opts.source = source;
    // These are EXPECT checks rather than ASSERT, so the helper always returns the reply, even an
    // empty one, and the caller's check on the code then fails.
    EXPECT_TRUE(c.Connect(server_.Port(), TTransport::kPlain, opts));
    TReply hello = c.RegistrationHello();
    EXPECT_TRUE(hello.expected);
    TReply r = c.Register(name, password, email, admin_key);
    // After the register reply the server closes without a bye BEX, so that reply is the last
    // thing on the connection whatever its code.
    TCloseResult closed = c.ExpectClosed();
    EXPECT_TRUE(closed.closed);
    EXPECT_FALSE(closed.bye);
    return r;
  }
};

// Each case on both user base libraries: the codes come from the library.
class ServerRegisterOnEachBase : public TOnEachBase<ServerRegister> {};

// The order of the cases matters: "Mike" is created first, so "MIKE" then meets it. "1bad" with no
// e-mail gets 7 rather than 3, because the e-mail check comes before the name check.
TEST_P(ServerRegisterOnEachBase, ResultCodesInTheirOrder) {
  ASSERT_TRUE(server_.Start());
  struct TCase {
    const char* name;
    std::string account, password, email, admin_key;
    uint16_t code;
    const char* log;
  };
  // Each case from its own address, so the per-address limit stays out of the way.
  const TCase cases[] = {
      {"created, upper case stored lower", "Mike", "pw", "mike@example.org", "", 0, "R REGISTERED Mike"},
      {"exists in any letter case", "MIKE", "pw", "mike@example.org", "", 2, "R,E ACC_EXISTS MIKE"},
      {"secure e-mail required first", "1bad", "pw", "", "", 7, "R,E EMAIL_REQUIRED"},
      {"invalid secure e-mail", "nina", "pw", "nina@.org", "", 7, nullptr},
      {"starts with a digit", "1nina", "pw", "n@example.org", "", 3, "R,E BAD_ACC_NAME 1nina"},
      {"too short", "ab", "pw", "n@example.org", "", 3, nullptr},
      {"character not allowed", "ni-na", "pw", "n@example.org", "", 3, nullptr},
      {"empty password", "nina", "", "n@example.org", "", 4, nullptr},
      {"wrong admin key", "nina", "pw", "n@example.org", "guess", 5, "R,E BAD_SRV_KEY"},
  };
  int host = 10;
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TReply r = Register(tc.account, tc.password, tc.email, tc.admin_key,
                        "127.0.0." + std::to_string(host++));
    ASSERT_TRUE(r.expected);
    EXPECT_EQ(r.code.value_or(99), tc.code);
    // Only a bad-name reply carries the naming rules. The 3 in field 0x0005 fits the "too short"
    // case, where the two-letter "ab" is refused.
    if (tc.code == 3) {
      EXPECT_EQ(r.fields.Text(0x0002), "abcdefghijklmnopqrstuvwxyz0123456789");
      EXPECT_EQ(r.fields.Text(0x0003), "0123456789");
      EXPECT_EQ(r.fields.Text(0x0004), "");
      EXPECT_EQ(r.fields.U32(0x0005).value_or(0), 3u);
    } else {
      EXPECT_FALSE(r.fields.Has(0x0002));
    }
    // Cases without a log line still check the code and the fields.
    if (tc.log != nullptr) {
      EXPECT_TRUE(server_.WaitForLog(tc.log));
    }
  }
  TTestClient c;  // the stored name is lower case; any case logs in
  ASSERT_TRUE(c.Connect(server_.Port()));
  // The name was created as "Mike", and this login with "mIKE" and the same password succeeds.
  EXPECT_TRUE(c.HelloAndLogin("mIKE", "pw").Ok());
}

TEST_P(ServerRegisterOnEachBase, ThirdRegistrationFromOneAddressNeedsTheAdminKey) {
  // Lets an empty e-mail through, so only the per-address limit decides the outcome.
  server_.Set("RegSecEmailRequired", 0);
  ASSERT_TRUE(server_.Start());
  const std::string from = "127.0.0.44";
  EXPECT_EQ(Register("olga", "pw", "", "", from).code.value_or(99), 0);
  EXPECT_EQ(Register("olaf", "pw", "", "", from).code.value_or(99), 0);
  // The third registration from the same address is refused with 6, and "oscar" is not created.
  EXPECT_EQ(Register("oscar", "pw", "", "", from).code.value_or(99), 6);
  EXPECT_TRUE(server_.WaitForLog("R,E SVC_TEMP_UNAVAIL oscar"));
  // With the admin key the same address may register again, and "oscar" is still free.
  EXPECT_EQ(Register("oscar", "pw", "", "k3y-of-the-admin", from).code.value_or(99), 0);
  // The count is kept per address, so a neighbouring address is unaffected.
  EXPECT_EQ(Register("otto", "pw", "", "", "127.0.0.45").code.value_or(99), 0);
}

TEST_P(ServerRegisterOnEachBase, DisabledRegistrationStillTakesTheAdminKey) {
  server_.Set("RegistrationEnabled", 0);
  server_.Set("RegSecEmailRequired", 0);
  server_.Set("RegistrationURL", "https://example.invalid/join");
  ASSERT_TRUE(server_.Start());
  {
    TTestClient c;
    ASSERT_TRUE(c.Connect(server_.Port()));
    TReply hello = c.RegistrationHello();
    ASSERT_TRUE(hello.expected);
    // value_or(1) makes a missing field fail here, so the hello must say 0 explicitly.
    EXPECT_EQ(hello.fields.U8(0x0005).value_or(1), 0);
    EXPECT_EQ(hello.fields.Text(0x0006), "https://example.invalid/join");
  }
  EXPECT_EQ(Register("paul", "pw", "").code.value_or(99), 1);
  EXPECT_TRUE(server_.WaitForLog("R,E REG_DISABLED"));
  // The admin key gets past the disabled switch.
  EXPECT_EQ(Register("paul", "pw", "", "k3y-of-the-admin").code.value_or(99), 0);
}

TEST_P(ServerRegisterOnEachBase, OversizeFieldIsABadRequest) {
  // This sets the boundary: a nine-letter name is over it and an eight-letter name is at it.
  server_.Set("MaxAccNameLen", 8);
  ASSERT_TRUE(server_.Start());
  // An oversize name gives 4, the same code as an empty password, not the 3 used for naming rules.
  EXPECT_EQ(Register("abcdefghi", "pw", "q@example.org").code.value_or(99), 4);
  EXPECT_EQ(Register("abcdefgh", "pw", "q@example.org").code.value_or(99), 0);
}

INSTANTIATE_TEST_SUITE_P(Bases, ServerRegisterOnEachBase, EachUserBase(), UserBaseParamName);

}  // namespace
}  // namespace korvel
