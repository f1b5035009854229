// The text client `tarvo` against a scripted stand-in server: the requests
// each command sends, what it prints for what the server sends, its exit
// statuses, and the shell. The real server's side is in the integration
// tests; here the replies are whatever the test needs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "client/u_client_proto.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "tests/client/scripted_server.h"
#include "tests/support/tarvo_process.h"

namespace korvel::client {
namespace {

using client_test::TScriptedServer;
using client_test::TSeenBex;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kTool = KORVEL_TARVO_TOOL;
const std::vector<std::string> kEnv = {"TARVO_PASSWORD=pw"};

// Builds the options every run shares: the scripted server on the loopback address at its own
// port, account alice and a 5-second timeout, followed by the command words. Some cases pass
// --account or --server again in rest, so they come after these; those tests expect the later
// value to win, for example a login as banned or a connection attempt to port 1.
std::vector<std::string> Args(const TScriptedServer& s, std::vector<std::string> rest) {
  std::vector<std::string> args = {
      "--server", "127.0.0.1:" + std::to_string(s.Port()), "--account", "alice", "--timeout", "5"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

// Keeps only the frames of one family, in the order the server received them, so an index into the
// result is the position of that request among its family's requests.
std::vector<TSeenBex> Only(const std::vector<TSeenBex>& all, uint16_t type) {
  std::vector<TSeenBex> out;
  for (const TSeenBex& b : all) {
    if (b.type == type) out.push_back(b);
  }
  return out;
}

// Builds a contact list body: a 4-byte item count taken from the vector's size, then the items
// back to back. Serialized({}) is just the count 0, which the client shows as an empty list.
std::string Serialized(const std::vector<std::string>& items) {
  std::string s = DWordToBytes(static_cast<uint32_t>(items.size()));
  for (const std::string& i : items) s += i;
  return s;
}

// Builds one item as a 14-byte header (2-byte type, 4-byte id, 4-byte parent, 4-byte length of the
// properties) followed by the properties, so the length always matches what follows.
std::string Item(uint16_t type, uint32_t id, uint32_t parent, const std::string& props) {
  return WordToBytes(type) + DWordToBytes(id) + DWordToBytes(parent) +
         DWordToBytes(static_cast<uint32_t>(props.size())) + props;
}

// A group Friends holding bob, and carol at the top level with parent 0. The expected text shows a
// group's name ending in "/", its contacts indented by two spaces, and a display name in quotes
// only where it differs from the account.
TEST(TarvoScripted, ListPrintsTheTree) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) {
    // The handler runs for each frame the client sends; once ServeLogin has answered a login step,
    // nothing else in the handler may reply to that frame.
    if (s.ServeLogin(b)) return;
    if (b.Is(kBexContactList, kClListRequest)) {
      const std::string list = Serialized({
          Item(kItemGroup, 1, 0, GroupProperties("Friends")),
          Item(kItemContact, 2, 1, ContactProperties("bob", "Bob B.", 0)),
          Item(kItemContact, 3, 0,
               MakeStld(kPropAccount, "carol") + MakeStld(kPropContactName, "carol") +
                   MakeStld(kPropPrivacy, ByteToBytes(3))),
      });
      // The reply reuses the request's id, and the serialized list goes in field 1.
      s.Send(kBexContactList, kClList, b.request_id, MakeWtld(1, list));
    }
  });
  const TTarvoRun r = TTarvoProcess::Run(kTool, Args(server, {"list"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "Friends/\n  bob \"Bob B.\" (waiting for authorisation)\ncarol (ignored)\n");
}

TEST(TarvoScripted, AddContactMakesTheGroupAddsTheContactAndAsks) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) {
    if (s.ServeLogin(b)) return;
    if (b.Is(kBexContactList, kClListRequest))
      s.Send(kBexContactList, kClList, b.request_id, MakeWtld(1, Serialized({})));
    // Being static, the counter outlives each call: the group's add gets id 7 and the contact's
    // add gets 8. The contact request must then carry parent 7, the id returned for the group.
    static uint32_t next_id = 7;
    if (b.Is(kBexContactList, kClAddItem)) {
      s.Send(kBexContactList, kClAddReply, b.request_id,
             MakeWtld(1, WordToBytes(0)) + MakeWtld(2, DWordToBytes(next_id++)));
    }
  });
  // The list is empty, so Friends must be created before bob can be put into it.
  const TTarvoRun r = TTarvoProcess::Run(
      kTool, Args(server, {"add-contact", "bob", "--group", "Friends", "--reason", "it's Alice"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_EQ(r.out, "added group Friends\nadded contact bob to group Friends\nasked bob for authorisation\n");

  const std::vector<TSeenBex> cl = Only(server.Received(), kBexContactList);
  // The four requests come in this order: fetch the list, add the group under parent 0, add the
  // contact under the group's new id, then ask bob. With no name given, the contact's display name
  // is the account itself.
  ASSERT_EQ(cl.size(), 4u);
  EXPECT_TRUE(cl[0].Is(kBexContactList, kClListRequest));
  EXPECT_EQ(cl[1].data, AddItemRequest(kItemGroup, 0, GroupProperties("Friends")));
  EXPECT_EQ(cl[2].data, AddItemRequest(kItemContact, 7, ContactProperties("bob", "bob", 0)));
  EXPECT_TRUE(cl[3].Is(kBexContactList, kClAuthRequest));
  EXPECT_EQ(cl[3].data, AuthRequest("bob", "it's Alice"));
  // A count of zero means every frame tarvo sent was well formed by the scripted server's reading.
  EXPECT_EQ(server.FramingFaults(), 0);
}

TEST(TarvoScripted, ListenShowsStoredThenLiveTrafficAndAcknowledges) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) {
    if (s.ServeLogin(b)) return;
    // The own-info reply carries the account name that the "listening as alice" line shows.
    if (b.Is(kBexPresence, kPresSetClientInfo)) s.Send(kBexPresence, kPresOwnInfo, b.request_id, MakeWtld(1, "alice"));
    if (b.Is(kBexContactList, kClStoredAuthRequest)) {
      // Field 3 (empty) and field 4 (a 64-bit time) mark a stored authorisation request, as
      // ParseAuthMessage reads them in the protocol tests.
      s.Send(kBexContactList, kClAuthRequest, b.request_id,
             AuthRequest("carol", "hi") + MakeWtld(3, "") + MakeWtld(4, QWordToBytes(1700000000)));
      s.Send(kBexContactList, kClStoredAuthEnd, b.request_id);
    }
    if (b.Is(kBexMessages, kMsgOfflineRequest)) {
      // Fields 7 and 8 make this a stored message with its send time, as in the stored case of the
      // protocol tests.
      std::string stored = MessageRequest("dave", 5, 1, "while you were out", false);
      AppendWtld(stored, 0x0007, "");
      AppendWtld(stored, 0x0008, QWordToBytes(1700000000));
      s.Send(kBexMessages, kMsgDeliver, b.request_id, stored);
      s.Send(kBexMessages, kMsgOfflineEnd, b.request_id);
    }
    // Live traffic starts only once the client has deleted its offline messages, which fixes the
    // order the test checks: stored items before "listening as".
    if (b.Is(kBexMessages, kMsgOfflineDelete)) {
      // Live traffic once the listener has caught up.
      s.Send(kBexPresence, kPresContactOnline, 0,
             MakeWtld(1, "bob") + MakeWtld(2, DWordToBytes(kStatusAway)) + MakeWtld(3, "lunch"));
      // An ESC byte inside the text, with an acknowledgement requested for id 99. The client must
      // answer with AckRequest("bob", 99).
      s.Send(kBexMessages, kMsgDeliver, 41, MessageRequest("bob", 99, 1, "Hello\x1b[2J Alice", true));
      s.Send(kBexContactList, kClAuthReply, 42, AuthReply("bob", true));
      // The offline notice goes last, so seeing "bob is offline" means every line before it has
      // already been printed.
      s.Send(kBexPresence, kPresContactOffline, 0, MakeWtld(1, "bob"));
    }
  });
  TTarvoProcess listener;
  ASSERT_TRUE(listener.Start(kTool, Args(server, {"listen", "--seconds", "20"}), kEnv));
  ASSERT_TRUE(listener.WaitForOutput("bob is offline")) << listener.Output();
  // SIGTERM ends the listener well before its 20 seconds. Exit 0 means this counts as a normal end
  // and not as a failure.
  listener.Signal(SIGTERM);
  const TTarvoRun r = listener.Wait();
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out,
              HasSubstr("carol asks for your authorisation: \"hi\" (answer with: grant carol / deny carol) [sent "));
  EXPECT_THAT(r.out, HasSubstr("offline message from dave (sent "));
  EXPECT_THAT(r.out, HasSubstr("): while you were out\n"));
  EXPECT_THAT(r.out, HasSubstr("listening as alice for 20 s\n"));
  EXPECT_THAT(r.out, HasSubstr("bob is Away: lunch\n"));
  EXPECT_THAT(r.out, HasSubstr("message from bob: Hello?[2J Alice\n")) << "no escape reaches the terminal";
  EXPECT_THAT(r.out, HasSubstr("bob granted your authorisation request\n"));
  EXPECT_LT(r.out.find("while you were out"), r.out.find("listening as")) << "stored items come first";

  const std::vector<TSeenBex> seen = server.Received();
  bool caps_ok = false, auth_deleted = false, acked = false;
  for (const TSeenBex& b : seen) {
    if (b.Is(kBexPresence, kPresSetClientInfo)) {
      TWtldFields f;
      // A find result of 0 requires the word 1 at the very start of field 1, not merely somewhere
      // inside it.
      caps_ok = f.Parse(b.data) && f.Bytes(1).find(std::string("\0\1", 2)) == 0;  // text messages first
    }
    auth_deleted = auth_deleted || b.Is(kBexContactList, kClStoredAuthDelete);
    acked = acked || (b.Is(kBexMessages, kMsgAck) && b.data == AckRequest("bob", 99));
  }
  EXPECT_TRUE(caps_ok) << "without capability 1 the server drops text messages";
  EXPECT_TRUE(auth_deleted);
  EXPECT_TRUE(acked) << "the sender asked for an acknowledgement";
}

TEST(TarvoScripted, SendJoinsTheWordsAndWaitsForTheAcknowledgement) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) {
    if (s.ServeLogin(b)) return;
    if (b.Is(kBexMessages, kMsgSend)) {
      TWtldFields f;
      uint32_t id = 0;
      // The server acknowledges only when field 5 (ack requested) is present and field 2 gives the
      // message id, echoing that id back. Without --ack there is nothing to wait for and no
      // "acknowledged" line.
      if (f.Parse(b.data) && f.Has(5) && f.Int(2, id)) s.Send(kBexMessages, kMsgAck, 0, AckRequest("bob", id));
    }
  });
  TTarvoRun r = TTarvoProcess::Run(kTool, Args(server, {"send", "bob", "Hello", "there", "--ack"}), kEnv);
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, HasSubstr("bob acknowledged message "));
  // "-" takes the text from standard input, and the expected body shows the trailing newline
  // removed.
  r = TTarvoProcess::Run(kTool, Args(server, {"send", "bob", "-"}), kEnv, "from standard input\n");
  EXPECT_EQ(r.exit, 0) << r.All();
  EXPECT_THAT(r.out, Not(HasSubstr("acknowledged")));

  // Received holds only what the client sent, so the server's own acknowledgement is not counted
  // here: one frame per send.
  const std::vector<TSeenBex> sent = Only(server.Received(), kBexMessages);
  ASSERT_EQ(sent.size(), 2u);
  TWtldFields f;
  ASSERT_TRUE(f.Parse(sent[0].data));
  uint32_t type = 0, id = 0;
  EXPECT_TRUE(f.Int(3, type, true) && f.Int(2, id, true));
  // Type 1 is the text message type that the help text names.
  EXPECT_EQ(type, 1u);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(f.Text(1), "bob");
  // The separate words are joined by single spaces.
  EXPECT_EQ(f.Bytes(4), "Hello there");
  ASSERT_TRUE(f.Parse(sent[1].data));
  EXPECT_EQ(f.Bytes(4), "from standard input");
  EXPECT_FALSE(f.Has(5));
}

// The table below maps outcomes to statuses: 1 for refusals by the server, 2 for usage errors, 3
// for connection and redirect failures, 4 for a request the server does not serve.
TEST(TarvoScripted, ExitStatusTellsWhatWentWrong) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) {
    // Checked before ServeLogin, so the hello for the account banned is refused instead of served.
    if (b.Is(kBexCommon, kCommonHello) && b.data == MakeWtld(1, "banned")) {
      s.Send(kBexCommon, kCommonHelloReply, b.request_id, MakeWtld(1, WordToBytes(3)));
      return;
    }
    if (s.ServeLogin(b)) return;
    // Each of these requests ends the session with a given disconnect reason, or fails with
    // add-item result 5. Each case in the table below maps one of them to its text and exit
    // status.
    if (b.Is(kBexContactList, kClListRequest)) s.Bye(static_cast<uint16_t>(TDisconnectReason::kBadSubtype));
    if (b.Is(kBexContactList, kClAuthReply)) s.Bye(static_cast<uint16_t>(TDisconnectReason::kFlooding));
    if (b.Is(kBexContactList, kClAddItem))
      s.Send(kBexContactList, kClAddReply, b.request_id, MakeWtld(1, WordToBytes(5)));
  });
  struct TCase {
    std::vector<std::string> args;
    int exit;
    const char* message;
  };
  const TCase cases[] = {
      {{"list"}, 4, "the server does not serve the contact list request (yet)"},
      {{"grant", "bob"}, 1, "Flooding (reason 11)"},
      {{"add-group", "Friends"}, 1, "cannot add group Friends: a like item already exists"},
      {{"--account", "banned", "list"}, 1, "login as banned failed: account banned"},
      {{"--server", "127.0.0.1:1", "list"}, 3, "cannot connect"},
      {{"frobnicate"}, 2, "unknown command frobnicate"},
      {{"grant"}, 2, "grant: missing arguments"},
      {{"status", "sleepy"}, 2, "unknown status sleepy"},
      {{"status", "11"}, 2, "status 11 cannot be set"},
      {{"list", "--group", "x"}, 2, "list: option --group does not apply"},
      {{"send", "bob", ""}, 2, "send: the text is empty"},
      {{"--server", "[::1", "list"}, 2, "bad server address"},
  };
  for (const TCase& c : cases) {
    const TTarvoRun r = TTarvoProcess::Run(kTool, Args(server, c.args), kEnv);
    EXPECT_EQ(r.exit, c.exit) << c.args[0] << ": " << r.All();
    EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args[0];
    // The password comes only from TARVO_PASSWORD, and neither output stream may contain it.
    EXPECT_THAT(r.All(), Not(HasSubstr("pw"))) << "the password is never shown";
  }
}

// Redirects are followed by the library; tarvo says where it went with
// --verbose and turns the hop limit and an unreachable node into exit 3.
TEST(TarvoScripted, FollowsRedirectsAndSaysWhereWithVerbose) {
  // The home server accepts this cookie, which the first server hands over in its login redirect.
  const std::string cookie = "single-use";
  TScriptedServer home([&](TScriptedServer& s, const TSeenBex& b) {
    if (s.AcceptCookie(b, cookie) || s.ServeLogin(b)) return;
    if (b.Is(kBexContactList, kClListRequest)) {
      s.Send(kBexContactList, kClList, b.request_id, MakeWtld(1, Serialized({})));
    }
  });
  const std::string home_at = "127.0.0.1:" + std::to_string(home.Port());
  // The account picks the first node's answer.
  TScriptedServer first([&](TScriptedServer& s, const TSeenBex& b) {
    // Hello and login both carry the account in field 1, and that account picks which redirect the
    // first server sends.
    const TWtldFields f(b.data, TWtldWidth::kExact);
    const std::string account = b.Is(kBexCommon, kCommonHello) || b.Is(kBexCommon, kCommonLogin) ? f.Text(1) : "";
    if (account == "hop") s.RedirectHello(b, "127.0.0.1", home.Port());
    if (account == "cookie") s.RedirectLogin(b, "127.0.0.1", home.Port(), cookie);
    // The node points back at itself, so redirects keep coming until the client gives up after 3.
    if (account == "loop") s.RedirectHello(b, "127.0.0.1", s.Port());
    if (account == "nowhere") s.RedirectHello(b, "127.0.0.1", 1);
  });
  struct TCase {
    std::vector<std::string> args;
    int exit;
    // An empty err_part means the run must leave stderr completely empty, which the case without
    // --verbose checks.
    std::string err_part;  // "" : stderr stays empty
  };
  const TCase cases[] = {
      {{"--account", "hop", "--verbose", "list"}, 0, "tarvo: the server redirected the hello to " + home_at + "\n"},
      {{"--account", "hop", "list"}, 0, ""},
      {{"--account", "cookie", "--verbose", "list"}, 0,
       "tarvo: the server redirected the login to " + home_at + " with a cookie\n"},
      {{"--account", "loop", "list"}, 3, "login as loop failed: too many redirects (more than 3)"},
      {{"--account", "nowhere", "--verbose", "list"}, 3, "redirected to 127.0.0.1:1, which cannot be reached"},
  };
  for (const TCase& c : cases) {
    // c.args[1] is the account name, which tells the cases apart in failure output.
    SCOPED_TRACE(c.args[1]);
    const TTarvoRun r = TTarvoProcess::Run(kTool, Args(first, c.args), kEnv);
    EXPECT_EQ(r.exit, c.exit) << r.All();
    if (c.err_part.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err_part));
    }
  }
  EXPECT_EQ(home.FramingFaults(), 0);
}

// A server that always has more to say: --all must stop by itself, at the
// bound the first total sets or at a refusal.
TEST(TarvoScripted, SearchAllIsBoundedAndStopsWhenRefused) {
  struct TScript {
    uint32_t total;
    bool refuse_second;
  };
  const TScript scripts[] = {{31, false}, {100, true}};
  for (const TScript& script : scripts) {
    // Atomic because the handler increments it on the server's thread while the test reads it
    // after Run returns.
    std::atomic<int> searches{0};  // counted on the server's thread
    TScriptedServer server([&](TScriptedServer& s, const TSeenBex& b) {
      if (s.ServeLogin(b) || !b.Is(kBexDetails, kDetSearch)) return;
      // The second search is answered with result 3 and the end mark in field 9, which the client
      // reports as a refusal.
      if (++searches == 2 && script.refuse_second) {
        s.Send(kBexDetails, kDetSearchReply, b.request_id, MakeWtld(1, WordToBytes(3)) + MakeWtld(9, ""));
        return;
      }
      // Each page holds 30 hits. Only the 30th hit carries the end mark (field 9) and the total
      // (field 10), so the server always looks as if it has more.
      for (int i = 0; i < 30; ++i) {
        std::string hit = MakeWtld(1, WordToBytes(0)) + MakeWtld(2, "user" + std::to_string(i));
        if (i == 29) hit += MakeWtld(9, "") + MakeWtld(10, DWordToBytes(script.total));
        s.Send(kBexDetails, kDetSearchReply, b.request_id, hit);
      }
    });
    const TTarvoRun r = TTarvoProcess::Run(kTool, Args(server, {"search", "--city", "Paris", "--all"}), kEnv);
    if (script.refuse_second) {
      EXPECT_EQ(r.exit, 1) << r.All();
      EXPECT_THAT(r.err, HasSubstr("stopped after 30 of 100 accounts: too many searches; wait a minute"));
    } else {
      EXPECT_EQ(r.exit, 0) << r.All();
      EXPECT_THAT(r.out, HasSubstr("\n31 accounts found\n"));
    }
    // With a total of 31 and pages of 30, one page is not enough and a second is needed, making 2
    // requests. The second page again says there is more, but the bound stops the client there. In
    // the refusing script the refusal also stops it at 2.
    EXPECT_EQ(searches.load(), 2) << "31 / 30 + 1 requests at most";
    const auto sent = Only(server.Received(), kBexDetails);
    ASSERT_EQ(sent.size(), 2u);
    // Paging sends the identical request again, with the city in field 7 as its only criterion.
    EXPECT_EQ(sent[0].data, sent[1].data) << "the identical request pages on";
    EXPECT_EQ(sent[0].data, MakeWtld(7, "Paris"));
  }
}

TEST(TarvoScripted, HelpExplainsEveryCommand) {
  // Help needs no server and no password, so the run gets an empty environment.
  const TTarvoRun r = TTarvoProcess::Run(kTool, {"--help"}, {});
  EXPECT_EQ(r.exit, 0);
  for (const char* word :
       {"register", "list", "add-group", "add-contact", "grant", "deny", "status", "send", "listen", "shell",
        "--server", "--account", "--password", "TARVO_PASSWORD", "--tls", "message type 1", "UTF-8", "Exit status",
        "details ACCOUNT", "set-details", "search", "--all", "password", "TARVO_NEW_PASSWORD", "avatar-set FILE",
        "avatar-remove", "avatar-get ACCOUNT|HASH --out FILE", "typing ACCOUNT [on|off]", "notification type 1"}) {
    EXPECT_THAT(r.out, HasSubstr(word));
  }
}

TEST(TarvoScripted, ShellRunsCommandsLineByLine) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) {
    if (s.ServeLogin(b)) return;
    if (b.Is(kBexPresence, kPresSetClientInfo)) s.Send(kBexPresence, kPresOwnInfo, b.request_id, MakeWtld(1, "alice"));
    if (b.Is(kBexContactList, kClStoredAuthRequest)) s.Send(kBexContactList, kClStoredAuthEnd, b.request_id);
    if (b.Is(kBexMessages, kMsgOfflineRequest)) s.Send(kBexMessages, kMsgOfflineEnd, b.request_id);
    if (b.Is(kBexContactList, kClListRequest))
      s.Send(kBexContactList, kClList, b.request_id, MakeWtld(1, Serialized({})));
  });
  const TTarvoRun r = TTarvoProcess::Run(
      kTool, Args(server, {"shell"}), kEnv,
      "list\nsend bob \"two  words\" and more\nbogus\nstatus away --text 'out for lunch'\nquit\nlist\n");
  // An unknown command does not end the shell: the status line after it still runs. The final exit
  // status still reports the failure.
  EXPECT_EQ(r.exit, 2) << "the bogus line failed; " << r.All();
  EXPECT_THAT(r.out, HasSubstr("(the contact list is empty)\n"));
  EXPECT_THAT(r.out, HasSubstr("status set to Away: out for lunch\n"));
  EXPECT_THAT(r.err, HasSubstr("error: unknown command bogus"));

  int lists = 0;
  std::string text;
  uint32_t status = 0;
  for (const TSeenBex& b : server.Received()) {
    // Each true comparison adds 1.
    lists += b.Is(kBexContactList, kClListRequest);
    TWtldFields f;
    // f is declared anew for each frame, so fields from an earlier frame never carry over.
    if (b.Is(kBexMessages, kMsgSend) && f.Parse(b.data)) text = f.Bytes(4);
    if (b.Is(kBexPresence, kPresSetStatus) && f.Parse(b.data)) f.Int(1, status);
  }
  // Only the first list was sent; the list after quit never reached the server.
  EXPECT_EQ(lists, 1) << "nothing runs after quit";
  EXPECT_EQ(text, "two  words and more");
  EXPECT_EQ(status, kStatusAway);
}

}  // namespace
}  // namespace korvel::client
