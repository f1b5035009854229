// korvel-load's logins meeting redirects from scripted nodes: it follows a
// hello redirect and a login redirect with its cookie, counts them in its
// report, and fails a login that goes round or names a dead port with its
// cause. One account per run: a scripted node serves one connection at a
// time and the home holds the logged-in one until the tool ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/u_tarvo_const.h"
#include "core/u_wtld_reader.h"
#include "tests/client/scripted_server.h"
#include "tests/support/tarvo_process.h"

namespace korvel::client {
namespace {

using client_test::TScriptedServer;
using client_test::TSeenBex;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(LoadToolRedirects, FollowsAndCountsThemOrSaysWhyNot) {
  const std::string cookie = "load-cookie";
  TScriptedServer home([&](TScriptedServer& s, const TSeenBex& b) {
    if (!s.AcceptCookie(b, cookie)) s.ServeLogin(b);
  });
  // The account's prefix picks the first node's answer.
  TScriptedServer first([&](TScriptedServer& s, const TSeenBex& b) {
    const TWtldFields f(b.data, TWtldWidth::kExact);
    const std::string account = b.type == kBexCommon ? f.Text(1) : "";
    if (account.starts_with("hop")) s.RedirectHello(b, "127.0.0.1", home.Port());
    if (account.starts_with("cookie")) s.RedirectLogin(b, "127.0.0.1", home.Port(), cookie);
    if (account.starts_with("loop")) s.RedirectHello(b, "127.0.0.1", s.Port());
    if (account.starts_with("dead")) s.RedirectHello(b, "127.0.0.1", 1);
  });
  struct TCase {
    const char* prefix;
    int exit;
    std::vector<std::string> out_parts;
  };
  const TCase cases[] = {
      {"hop", 0, {"login: 1 ok, 0 failed", "login redirects: 1 followed"}},
      {"cookie", 0, {"login: 1 ok, 0 failed", "login redirects: 1 followed"}},
      {"loop", 1, {"login: 0 ok, 1 failed", "login redirects: 3 followed", "too_many_redirects=1"}},
      {"dead", 1, {"login: 0 ok, 1 failed", "login redirects: 1 followed", "redirect_connect_failed=1"}},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.prefix);
    const TTarvoRun r = TTarvoProcess::Run(KORVEL_LOAD_TOOL,
                                           {"login", "--host", "127.0.0.1", "--port", std::to_string(first.Port()),
                                            "--connections", "1", "--host-count", "1", "--prefix", tc.prefix,
                                            "--timeout", "10", "--duration", "30"},
                                           {});
    EXPECT_EQ(r.exit, tc.exit) << r.All();
    for (const std::string& part : tc.out_parts) EXPECT_THAT(r.out, HasSubstr(part));
  }
  // The cookie came back in a hello, without a password login after it.
  int cookie_hellos = 0;
  for (const TSeenBex& b : home.Received()) {
    const TWtldFields f(b.data, TWtldWidth::kExact);
    if (b.Is(kBexCommon, kCommonHello) && f.Raw(2) == cookie) ++cookie_hellos;
    if (b.Is(kBexCommon, kCommonLogin)) {
      EXPECT_THAT(f.Text(1), Not(HasSubstr("cookie")));
    }
  }
  EXPECT_EQ(cookie_hellos, 1);
  EXPECT_EQ(home.FramingFaults(), 0);
}

}  // namespace
}  // namespace korvel::client
