// korvel-admin's units without the program: the admin family's request
// bodies and reply decoders, the paging of users lists, what is read before
// connecting (key, assignments, details), the printed forms, and the session
// against a scripted stand-in for the admin port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/u_admin_params.h"
#include "core/u_tarvo_const.h"
#include "core/u_tarvo_srv_types.h"
#include "core/u_tarvo_utils.h"
#include "tests/client/scripted_server.h"
#include "tests/support/test_server.h"
#include "admin/admin_format.h"
#include "admin/admin_input.h"
#include "admin/admin_proto.h"
#include "admin/admin_session.h"

namespace korvel::admin {
namespace {

using client_test::TScriptedServer;
using client_test::TSeenBex;
using korvel::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Version8(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  return WordToBytes(a) + WordToBytes(b) + WordToBytes(c) + WordToBytes(d);
}

// One users list entry as the server builds it.
std::string Entry(uint16_t more, uint32_t position, const std::string& account) {
  // Fields 1 to 10 in the order the reply parser reads them: the more-flag as a word, the position
  // as a dword, then account, last IP, login count (a qword), mail, nick, first and last name and
  // the last login time (a qword, 1700000000 printing as 2023-11-14 22:13:20 UTC).
  std::string d = MakeWtld(1, WordToBytes(more));
  AppendWtld(d, 2, DWordToBytes(position));
  AppendWtld(d, 3, account);
  AppendWtld(d, 4, "192.0.2.1");
  AppendWtld(d, 5, QWordToBytes(7));
  AppendWtld(d, 6, account + "@example.org");
  AppendWtld(d, 7, "Nick " + account);
  AppendWtld(d, 8, "First");
  AppendWtld(d, 9, "Last");
  AppendWtld(d, 10, QWordToBytes(1700000000));
  return d;
}

// Only the more-flag (0) and a position, with no account field; ParseUsersListItem takes it as an
// item without an account, and ServeUsers sends it when nothing lies past the start.
std::string EmptyAnswer(uint32_t position) { return MakeWtld(1, WordToBytes(0)) + MakeWtld(2, DWordToBytes(position)); }

// mkstemp writes the generated name into path, so the returned string names the created file; the
// caller removes it. EXPECT is used rather than ASSERT because ASSERT can only return from a void
// function.
std::string TempFile(const std::string& contents) {
  char path[] = "/tmp/korvel-admin-test-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  close(fd);
  return path;
}

// ---- Requests and replies -------------------------------------------------------------

TEST(KorvelAdminProto, RequestBodies) {
  // A login body is the key alone, as field 1.
  EXPECT_EQ(LoginRequest("key"), MakeWtld(1, "key"));
  // kLoggedIn goes out as the word 1 in field 1 and the start position as a dword in field 2.
  EXPECT_EQ(UsersListRequest(TAdminListKind::kLoggedIn, 300),
            MakeWtld(1, WordToBytes(1)) + MakeWtld(2, DWordToBytes(300)));
  // The broadcast kind as a word, the text, then the flag as one byte (1 for true, 0 for false);
  // an empty text still gets its field.
  EXPECT_EQ(BroadcastRequest(kBroadcastOnline, "hi", true),
            MakeWtld(1, WordToBytes(2)) + MakeWtld(2, "hi") + MakeWtld(3, ByteToBytes(1)));
  EXPECT_EQ(BroadcastRequest(kBroadcastDropAll, "", false),
            MakeWtld(1, WordToBytes(3)) + MakeWtld(2, "") + MakeWtld(3, ByteToBytes(0)));
  // kExtKindPlugin is sent as the word 2.
  EXPECT_EQ(ExtensionsRequest(kExtKindPlugin), MakeWtld(1, WordToBytes(2)));
  // Each pair becomes its own field, in the order given, with the value bytes unchanged.
  EXPECT_EQ(SetParamsRequest({{10, DWordToBytes(5)}, {30, ByteToBytes(0)}}),
            MakeWtld(10, DWordToBytes(5)) + MakeWtld(30, ByteToBytes(0)));

  // An add carries op code 1, the account, the password as field 3 when it is set, then the extra
  // fields in the order listed.
  TUserOperRequest r;
  r.op = TAdminOperCode::kAdd;
  r.account = "alice";
  r.password = "pw";
  r.fields = {{4, "a@example.org"}, {6, "Al"}};
  EXPECT_EQ(UserOperRequest(r), MakeWtld(1, WordToBytes(1)) + MakeWtld(2, "alice") + MakeWtld(3, "pw") +
                                    MakeWtld(4, "a@example.org") + MakeWtld(6, "Al"));
  // With the password reset and no fields only the op code (6 for kKick) and the account remain.
  r.op = TAdminOperCode::kKick;
  r.password.reset();
  r.fields.clear();
  EXPECT_EQ(UserOperRequest(r), MakeWtld(1, WordToBytes(6)) + MakeWtld(2, "alice"));
}

TEST(KorvelAdminProto, LoginReply) {
  // Result 0 with an eight-byte version field: the login succeeded and the version is known.
  auto r = ParseLoginReply(MakeWtld(1, WordToBytes(0)) + MakeWtld(2, Version8(1, 0, 48, 1)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, kAdmLoginOk);
  EXPECT_TRUE(r->has_version);
  EXPECT_EQ(r->version.Text(), "1.0.48.1");

  // A refused key brings result 1 and no version field, so has_version stays false.
  r = ParseLoginReply(MakeWtld(1, WordToBytes(1)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, kAdmLoginWrongKey);
  EXPECT_FALSE(r->has_version);

  EXPECT_FALSE(ParseLoginReply(MakeWtld(2, Version8(1, 0, 48, 1))));               // no result
  EXPECT_FALSE(ParseLoginReply(MakeWtld(1, ByteToBytes(0))));                      // wrong width
  EXPECT_FALSE(ParseLoginReply(MakeWtld(1, WordToBytes(0)) + MakeWtld(2, "abc")));  // short version
  // The reply cut to nine bytes ends inside its field and must not parse.
  EXPECT_FALSE(ParseLoginReply(MakeWtld(1, WordToBytes(0)).substr(0, 9)));          // cut short
}

TEST(KorvelAdminProto, ServerParameters) {
  // Eight fields: known ones of each width, a CR LF list, three binary bytes in field 45 and field
  // 99, which no name covers.
  const std::string data = MakeWtld(1, "/srv/db") + MakeWtld(2, DWordToBytes(7023)) + MakeWtld(6, ByteToBytes(1)) +
                           MakeWtld(11, DWordToBytes(3)) + MakeWtld(12, DWordToBytes(250)) +
                           MakeWtld(29, "1.2.3.4\r\n5.6.7.8\r\n") + MakeWtld(45, std::string("\0\1\2", 3)) +
                           MakeWtld(99, "new");
  const auto params = ParseSrvParams(data);
  ASSERT_TRUE(params);
  // The unknown field 99 is kept rather than dropped, so all eight come back in the order
  // received.
  ASSERT_EQ(params->size(), 8u);
  EXPECT_EQ((*params)[0].wtld, 1u);
  EXPECT_EQ(ParamDWord(*params, 11), 3u);
  EXPECT_EQ(ParamDWord(*params, 12), 250u);
  // ParamDWord yields nothing for a field whose value is not four bytes wide, as well as for an
  // absent one.
  EXPECT_FALSE(ParamDWord(*params, 6));  // a byte
  EXPECT_FALSE(ParamDWord(*params, 13));  // absent
  EXPECT_EQ(FindParam(*params, 99)->wire, "new");

  // A known parameter of the wrong width is a broken answer.
  EXPECT_FALSE(ParseSrvParams(MakeWtld(2, WordToBytes(7023))));
  // Field 6 holds a byte; sent as a dword it breaks the whole answer.
  EXPECT_FALSE(ParseSrvParams(MakeWtld(6, DWordToBytes(1))));

  // ParamLine prints NAME=VALUE with the parameter's known name.
  EXPECT_EQ(ParamLine((*params)[0]), "BaseDir=/srv/db");
  EXPECT_EQ(ParamLine((*params)[1]), "PortMain=7023");
  EXPECT_EQ(ParamLine((*params)[2]), "StartMain=1");
  // The CR LF separators print as \n and the trailing one is dropped, so the list fits on one
  // line.
  EXPECT_EQ(ParamLine((*params)[5]), "BanList=1.2.3.4\\n5.6.7.8");
  // Binary data is shown only by its length.
  EXPECT_EQ(ParamLine((*params)[6]), "GeneralContactList=(3 bytes)");
  // An unknown field is named by its number and shown as the hex of its bytes.
  EXPECT_EQ(ParamLine((*params)[7]), "wTLD99=6E6577");
  EXPECT_EQ(ParamLine({52, DWordToBytes(9)}), "FileTransferServer.MaxClientsCount=9");
  // Tab, backslash and control bytes are escaped, so a value cannot break the line or the
  // terminal.
  EXPECT_EQ(ParamLine({31, "a\tb\\c\x01"}), "RegistrationURL=a\\tb\\\\c\\x01");

  // The JSON form keeps texts as sent (CR LF included), numbers as numbers and binary as hex, with
  // keys in the order received.
  const TJson j = ParamsJson(*params);
  EXPECT_EQ(j["BaseDir"], "/srv/db");
  EXPECT_EQ(j["PortMain"], 7023);
  EXPECT_EQ(j["StartMain"], 1);
  EXPECT_EQ(j["UsersOnline"], 3);
  EXPECT_EQ(j["BanList"], "1.2.3.4\r\n5.6.7.8\r\n");
  EXPECT_EQ(j["GeneralContactList"], "000102");
  EXPECT_EQ(j.begin().key(), "BaseDir");  // in the order received
}

TEST(KorvelAdminProto, SetParametersReply) {
  // One result word per parameter, tagged with the parameter's number.
  const auto r = ParseSetParamsReply(MakeWtld(15, WordToBytes(0)) + MakeWtld(35, WordToBytes(1)));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].wtld, 15u);
  EXPECT_EQ((*r)[0].result, 0);
  EXPECT_EQ((*r)[1].wtld, 35u);
  EXPECT_EQ((*r)[1].result, 1);
  EXPECT_TRUE(ParseSetParamsReply(""));  // nothing given, nothing answered
  // A result that is a byte and not a word breaks the reply.
  EXPECT_FALSE(ParseSetParamsReply(MakeWtld(15, ByteToBytes(0))));
}

TEST(KorvelAdminProto, UserOperationReply) {
  // Result 3 alone: an answer without account details.
  auto r = ParseUserOperReply(MakeWtld(1, WordToBytes(3)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, 3);
  EXPECT_FALSE(r->has_details);
  EXPECT_EQ(UserOperResultText(3), "account already exists");
  EXPECT_EQ(UserOperResultText(2), "account not found");
  // A code without its own text still names the number.
  EXPECT_THAT(UserOperResultText(9), HasSubstr("9"));

  TTarvoUser u;
  u.AccountName = TWideStr::FromUtf8("alice");
  u.PasswordHash = TWideStr::FromUtf8("q1w2e3r4t5y6u7i8o9p0aa==");
  u.Nick = TWideStr::FromUtf8("Ally");
  u.Banned = 1;
  u.BanReason = TWideStr::FromUtf8("spam");
  // The dates are counted in days, so half a day adds twelve hours.
  u.BanDate = kUnixEpochDays + 1.5;  // 1970-01-02 12:00 UTC
  u.RegDate = kUnixEpochDays + 1;
  u.LoginCount = 42;
  u.BirthDate = kUnixEpochDays + 365;  // 1971-01-01
  // The account details follow the result field in the same body.
  r = ParseUserOperReply(MakeWtld(1, WordToBytes(0)) + AccountToAdminWire(u));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, 0);
  ASSERT_TRUE(r->has_details);
  EXPECT_EQ(r->details.AccountName.ToUtf8(), "alice");
  EXPECT_EQ(r->details.Banned, 1);

  // FormatAccount writes one "Label: value" line per field.
  const std::string text = FormatAccount(r->details);
  EXPECT_THAT(text, HasSubstr("Account: alice\n"));
  EXPECT_THAT(text, HasSubstr("Password hash: q1w2e3r4t5y6u7i8o9p0aa==\n"));
  EXPECT_THAT(text, HasSubstr("Nick: Ally\n"));
  EXPECT_THAT(text, HasSubstr("Banned: yes\n"));
  EXPECT_THAT(text, HasSubstr("Ban date: 1970-01-02 12:00:00 UTC\n"));
  EXPECT_THAT(text, HasSubstr("Ban reason: spam\n"));
  EXPECT_THAT(text, HasSubstr("Registered: 1970-01-02 00:00:00 UTC\n"));
  // No last login was set, so it prints as "never" and not as a date.
  EXPECT_THAT(text, HasSubstr("Last login: never\n"));
  EXPECT_THAT(text, HasSubstr("Login count: 42\n"));
  EXPECT_THAT(text, HasSubstr("Birth date: 1971-01-01\n"));
  EXPECT_THAT(text, Not(HasSubstr("City")));  // empty details are left out

  // A details field of a wrong width breaks the answer.
  EXPECT_FALSE(ParseUserOperReply(MakeWtld(1, WordToBytes(0)) + MakeWtld(2, "a") + MakeWtld(7, ByteToBytes(1))));
}

TEST(KorvelAdminProto, UsersListItem) {
  // An entry extended by the client's name (field 11) and its eight-byte version (field 12).
  std::string d = Entry(1, 17, "bob");
  AppendWtld(d, 11, "Kvik");
  AppendWtld(d, 12, Version8(2, 1, 0, 7));
  const auto item = ParseUsersListItem(d);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->more, 1);
  EXPECT_EQ(item->position, 17u);
  EXPECT_TRUE(item->has_account);
  EXPECT_EQ(item->account, "bob");
  EXPECT_EQ(item->last_ip, "192.0.2.1");
  EXPECT_EQ(item->login_count, 7u);
  EXPECT_EQ(item->secure_email, "bob@example.org");
  EXPECT_EQ(item->nick, "Nick bob");
  EXPECT_EQ(item->last_login, 1700000000);
  EXPECT_EQ(item->client_name, "Kvik");
  ASSERT_TRUE(item->client_version);
  EXPECT_EQ(VersionText(*item->client_version), "2.1.0.7");

  // The empty answer parses, keeping the position it was sent with.
  const auto empty = ParseUsersListItem(EmptyAnswer(5));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_account);
  EXPECT_EQ(empty->position, 5u);

  EXPECT_FALSE(ParseUsersListItem(MakeWtld(2, DWordToBytes(1))));  // no more-flag
  // A five-byte version field is not the eight-byte form.
  EXPECT_FALSE(ParseUsersListItem(Entry(0, 1, "x") + MakeWtld(12, "short")));
  // Field 5 holds a qword; a dword there is the wrong width.
  EXPECT_FALSE(ParseUsersListItem(MakeWtld(1, WordToBytes(0)) + MakeWtld(5, DWordToBytes(1))));

  // Each column is padded to its widest cell plus two spaces: NICK widens to the 8 characters of
  // "Nick bob", so that column is 10 wide and "NICK" takes six spaces after it.
  const std::string table = FormatUsers({*item}, true);
  EXPECT_THAT(table, HasSubstr("ACCOUNT  NICK      NAME        LAST IP    LAST LOGIN               CLIENT\n"));
  EXPECT_THAT(table, HasSubstr("bob      Nick bob  First Last  192.0.2.1  2023-11-14 22:13:20 UTC  Kvik 2.1.0.7\n"));
  const TJson j = UserJson(*item);
  EXPECT_EQ(j["account"], "bob");
  EXPECT_EQ(j["last_login"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["client_version"], "2.1.0.7");
  // The item carries no ban state, so the JSON has no "banned" key.
  EXPECT_FALSE(j.contains("banned"));
  // A server alone names no node: no column, no field.
  EXPECT_THAT(table, Not(HasSubstr("NODE")));
  EXPECT_FALSE(j.contains("node"));

  // One of several nodes names the node of each logged-in user.
  std::string on_node = d;
  // Field 13, a dword, names the node the user is logged in on.
  AppendWtld(on_node, 13, DWordToBytes(3));
  const auto remote = ParseUsersListItem(on_node);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->node, 3u);
  EXPECT_EQ(UserJson(*remote)["node"], 3);
  EXPECT_THAT(FormatUsers({*remote}, true), HasSubstr("CLIENT        NODE\n"));
  EXPECT_THAT(FormatUsers({*remote}, true), HasSubstr("Kvik 2.1.0.7  3\n"));
  EXPECT_FALSE(ParseUsersListItem(d + MakeWtld(13, WordToBytes(3))));  // not a dword
}

TEST(KorvelAdminProto, UsersPageEndsAtTheLastEntryOrTheHundredth) {
  // Add returns true once the page is complete; an entry whose more-flag is 0 completes it, and
  // NextStart is that entry's position, 2.
  TUsersPage page(0);
  EXPECT_FALSE(page.Add(*ParseUsersListItem(Entry(1, 1, "a"))));
  EXPECT_TRUE(page.Add(*ParseUsersListItem(Entry(0, 2, "b"))));
  EXPECT_EQ(page.Entries().size(), 2u);
  EXPECT_FALSE(page.More());
  EXPECT_EQ(page.NextStart(), 2u);

  TUsersPage full(0);
  // Ninety-nine entries with more set leave the page open; the hundredth fills it even though more
  // is still 1, so More() is true and the next request starts from its position, 300.
  for (uint32_t i = 1; i < kUsersListPage; ++i) EXPECT_FALSE(full.Add(*ParseUsersListItem(Entry(1, i * 3, "u"))));
  EXPECT_TRUE(full.Add(*ParseUsersListItem(Entry(1, 300, "last"))));
  EXPECT_EQ(full.Entries().size(), 100u);
  EXPECT_TRUE(full.More());
  EXPECT_EQ(full.NextStart(), 300u);

  // An empty answer completes the page with no entries and leaves the next start where it was, 40.
  TUsersPage empty(40);
  EXPECT_TRUE(empty.Add(*ParseUsersListItem(EmptyAnswer(40))));
  EXPECT_TRUE(empty.Entries().empty());
  EXPECT_FALSE(empty.More());
  EXPECT_EQ(empty.NextStart(), 40u);

  TUsersPage bad(0);
  // kUsersListBadKind in the more-flag field completes the page and marks the list kind as
  // refused.
  EXPECT_TRUE(bad.Add(*ParseUsersListItem(MakeWtld(1, WordToBytes(kUsersListBadKind)))));
  EXPECT_TRUE(bad.BadKind());
}

TEST(KorvelAdminProto, BroadcastAndExtensionsReplies) {
  EXPECT_EQ(ParseResultCode(MakeWtld(1, WordToBytes(2))), 2);
  // An empty body has no result field and does not parse.
  EXPECT_FALSE(ParseResultCode(""));
  EXPECT_THAT(BroadcastResultText(2), HasSubstr("2048"));
  // Kind 1 with an empty list field parses to an empty list.
  const auto ext = ParseExtensionsReply(MakeWtld(1, WordToBytes(1)) + MakeWtld(2, ""));
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->kind, 1);
  EXPECT_TRUE(ext->list.empty());
  // Without the kind field the reply is refused.
  EXPECT_FALSE(ParseExtensionsReply(MakeWtld(2, "x")));
}

// ---- Input ----------------------------------------------------------------------------------

TEST(KorvelAdminInput, Assignments) {
  std::string error;
  // The name maps to its wire number (MaxClientsCount to 10) and the value is written in the
  // parameter's width, here a dword.
  auto p = ParseAssignment("MaxClientsCount=500", error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->wtld, 10u);
  EXPECT_EQ(p->wire, DWordToBytes(500));

  // Names match without case, and "off" is the byte 0 for an on/off parameter.
  p = ParseAssignment("registrationenabled=off", error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->wtld, 30u);
  EXPECT_EQ(p->wire, ByteToBytes(0));

  p = ParseAssignment("FileTransferServer.MaxClientsCount=8", error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->wtld, 52u);

  // An empty value is allowed for a text parameter and sent as an empty field.
  p = ParseAssignment("RegistrationURL=", error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->wire, "");

  // A leading "@@" stands for a literal "@"; a single "@" would read a file.
  p = ParseAssignment("RegistrationURL=@@home", error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->wire, "@home");

  // "@path" sends the file's contents unchanged, LF line ends included.
  const std::string file = TempFile("1.2.3.4\n10.0.0.*\n");
  p = ParseAssignment("BanList=@" + file, error);
  std::remove(file.c_str());
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->wtld, 29u);
  EXPECT_EQ(p->wire, "1.2.3.4\n10.0.0.*\n");

  EXPECT_FALSE(ParseAssignment("NoSuchThing=1", error));
  EXPECT_THAT(error, HasSubstr("unknown parameter NoSuchThing"));
  EXPECT_FALSE(ParseAssignment("MaxClientsCount", error));
  EXPECT_THAT(error, HasSubstr("NAME=VALUE"));
  // Values outside the dword range, -1 and 2^32, are refused rather than wrapped.
  EXPECT_FALSE(ParseAssignment("MaxClientsCount=-1", error));
  EXPECT_FALSE(ParseAssignment("MaxClientsCount=4294967296", error));
  EXPECT_FALSE(ParseAssignment("StartMain=maybe", error));
  // Known but read-only parameters are refused with their own message.
  EXPECT_FALSE(ParseAssignment("UsersOnline=3", error));
  EXPECT_THAT(error, HasSubstr("cannot be set"));
  EXPECT_FALSE(ParseAssignment("BanList=@/no/such/file", error));
  EXPECT_THAT(error, HasSubstr("/no/such/file"));
}

TEST(KorvelAdminInput, AdminKey) {
  std::string error;
  const std::string file = TempFile("K3y\r\n");
  // The arguments are a key file, the server's directory and the environment's value; a named file
  // wins over the environment, and its CR LF is dropped.
  auto key = FindAdminKey(file, "", "from-env", error);
  ASSERT_TRUE(key) << error;
  EXPECT_EQ(*key, "K3y");  // the line end dropped, the file before the environment

  // The server's directory holds adminkey.txt.
  char dir[] = "/tmp/korvel-admin-dir-XXXXXX";
  // mkdtemp fills in the name in place; the key is read from adminkey.txt inside that directory
  // when no file is named.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string key_path = std::string(dir) + "/adminkey.txt";
  std::FILE* f = std::fopen(key_path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs(std::string(64, 'Q').c_str(), f);
  std::fclose(f);
  key = FindAdminKey("", dir, nullptr, error);
  ASSERT_TRUE(key) << error;
  EXPECT_EQ(*key, std::string(64, 'Q'));

  // With neither file nor directory the environment's value is the key.
  key = FindAdminKey("", "", "from-env", error);
  ASSERT_TRUE(key) << error;
  EXPECT_EQ(*key, "from-env");

  // With no source at all the error names the environment variable to set.
  EXPECT_FALSE(FindAdminKey("", "", nullptr, error));
  EXPECT_THAT(error, HasSubstr("KORVEL_ADMIN_KEY"));
  // An empty environment value counts as no key.
  EXPECT_FALSE(FindAdminKey("", "", "", error));
  // A named file that cannot be read is an error even though the environment holds a key: there is
  // no fallback.
  EXPECT_FALSE(FindAdminKey("/no/such/key", "", "from-env", error));
  const std::string empty = TempFile("\n");
  // A file holding only a line end gives an empty key, which is refused; the message carries no
  // key text.
  EXPECT_FALSE(FindAdminKey(empty, "", nullptr, error));
  EXPECT_THAT(error, HasSubstr("empty"));
  EXPECT_THAT(error, Not(HasSubstr("QQQQ")));

  std::remove(file.c_str());
  std::remove(empty.c_str());
  std::remove(key_path.c_str());
  rmdir(dir);
}

TEST(KorvelAdminInput, Details) {
  // Looks an option up by its name; on a miss it records a failure and returns the first option,
  // so the returned reference still points at a valid entry.
  auto find = [](std::string_view name) -> const TDetailOption& {
    for (const TDetailOption& d : DetailOptions()) {
      if (name == d.option) return d;
    }
    ADD_FAILURE() << name;
    return DetailOptions()[0];
  };
  EXPECT_EQ(DetailOptions().size(), 25u);  // wTLD 6 to 30
  EXPECT_EQ(find("nick").wtld, 6u);
  EXPECT_EQ(find("position").wtld, 30u);
  std::string error;
  EXPECT_EQ(DetailWire(find("nick"), "Al", error), "Al");
  // country is a word: 49 fits, 65536 is one past the largest word and is refused.
  EXPECT_EQ(DetailWire(find("country"), "49", error), WordToBytes(49));
  EXPECT_FALSE(DetailWire(find("country"), "65536", error));
  EXPECT_EQ(DetailWire(find("gender"), "2", error), ByteToBytes(2));
  EXPECT_FALSE(DetailWire(find("gender"), "x", error));
  // A yes/no option is sent as the byte 1 for "yes".
  EXPECT_EQ(DetailWire(find("hide-in-search"), "yes", error), ByteToBytes(1));
  // A birth date is sent as seconds since 1970 in a qword: 1971-01-01 is 365 days, 365 * 86400 =
  // 31536000.
  EXPECT_EQ(DetailWire(find("birth-date"), "1971-01-01", error), QWordToBytes(365 * 86400));
  // An empty date is sent as 0.
  EXPECT_EQ(DetailWire(find("birth-date"), "", error), QWordToBytes(0));
  // A day that does not exist in its month is refused, and the error shows the expected form.
  EXPECT_FALSE(DetailWire(find("birth-date"), "1971-02-30", error));
  EXPECT_THAT(error, HasSubstr("YYYY-MM-DD"));
}

TEST(KorvelAdminFormat, SafeTexts) {
  // Control bytes, the escape and the line feed among them, become "?"; multi-byte UTF-8 text
  // passes through unchanged, and the two-byte sequence on the next line becomes a single "?".
  EXPECT_EQ(SafeText("a\x1b[2Jb\n"), "a?[2Jb?");
  EXPECT_EQ(SafeText("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(SafeText("\xC2\x9B"), "?");
  // Time 0 prints as nothing; 86400 seconds is one day after the start of 1970.
  EXPECT_EQ(UtcDateTimeText(0), "");
  EXPECT_EQ(UtcDateTimeText(86400), "1970-01-02 00:00:00 UTC");
  // Splits on LF with or without CR, trims spaces and drops empty lines, keeping the order.
  EXPECT_EQ(BanListLines("b\r\n\r\n a \n"), (std::vector<std::string>{"b", "a"}));
}

// ---- Session against a scripted admin port -----------------------------------------------

const std::string kKey = std::string(63, 'k') + "=";

// Answers the admin login like the server: the version with the right key,
// result 1 and a close with any other.
bool ServeAdminLogin(TScriptedServer& s, const TSeenBex& b) {
  // Returns false for anything but a login, so the callers' handlers can go on to the other
  // requests.
  if (!b.Is(kBexAdmin, kAdmLogin)) return false;
  // The whole request body must match what the client builds from kKey.
  if (b.data == LoginRequest(kKey)) {
    s.Send(kBexAdmin, kAdmLoginReply, b.request_id, MakeWtld(1, WordToBytes(0)) + MakeWtld(2, Version8(1, 0, 48, 1)));
  } else {
    s.Send(kBexAdmin, kAdmLoginReply, b.request_id, MakeWtld(1, WordToBytes(1)));
    // Like the server, the wrong key gets its result and then the connection is dropped.
    s.Drop();
  }
  return true;
}

// Sets the same limit for connecting and for each answer the session waits on.
TSessionSettings Settings(uint16_t port, int timeout_ms = 5000) {
  TSessionSettings s;
  s.socket.port = port;
  s.socket.timeout = client::TMillis(timeout_ms);
  s.timeout = client::TMillis(timeout_ms);
  return s;
}

TEST(KorvelAdminSession, LogsInAndReadsTheVersion) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) { ServeAdminLogin(s, b); });
  TAdminSession session(Settings(server.Port()));
  const TStatus st = session.Open(kKey);
  ASSERT_TRUE(st.Ok()) << st.text;
  EXPECT_EQ(session.Version().Text(), "1.0.48.1");
  session.Close();
  const auto seen = server.Received();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen[0].Is(kBexAdmin, kAdmLogin));  // no hello: the login comes first
  // The login is the first BEX of the connection, sequence 0.
  EXPECT_EQ(seen[0].sequence, 0u);
}

TEST(KorvelAdminSession, WrongKeyIsRefused) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) { ServeAdminLogin(s, b); });
  TAdminSession session(Settings(server.Port()));
  const TStatus st = session.Open("not-the-key");
  EXPECT_EQ(st.failure, TFailure::kRefused);
  EXPECT_THAT(st.text, HasSubstr("admin key"));
  // The refusal text must not echo the key that was tried.
  EXPECT_THAT(st.text, Not(HasSubstr("not-the-key")));
}

TEST(KorvelAdminSession, NoServerIsAConnectionFailure) {
  // A free port has no listener, so the connect itself fails.
  TAdminSession session(Settings(TestServer::FreePort()));
  const TStatus st = session.Open(kKey);
  EXPECT_EQ(st.failure, TFailure::kConnection);
  EXPECT_THAT(st.text, HasSubstr("cannot connect"));
}

TEST(KorvelAdminSession, ByeAndSilenceEndTheSession) {
  // After the login every request is answered with a bye carrying reason 6.
  TScriptedServer bye([](TScriptedServer& s, const TSeenBex& b) {
    if (ServeAdminLogin(s, b)) return;
    s.Bye(6);
  });
  TAdminSession a(Settings(bye.Port()));
  ASSERT_TRUE(a.Open(kKey).Ok());
  TParamList params;
  TStatus st = a.GetParams(params);
  EXPECT_EQ(st.failure, TFailure::kConnection);
  EXPECT_THAT(st.text, HasSubstr("reason 6"));

  TScriptedServer silent([](TScriptedServer& s, const TSeenBex& b) { ServeAdminLogin(s, b); });
  // A 300 ms limit keeps the wait for the silent server short.
  TAdminSession b(Settings(silent.Port(), 300));
  ASSERT_TRUE(b.Open(kKey).Ok());
  st = b.GetParams(params);
  EXPECT_EQ(st.failure, TFailure::kConnection);
  EXPECT_THAT(st.text, HasSubstr("no answer"));
}

// 250 accounts in pages of 100 as the server sends them, with the count
// notes the server may send at any moment in between.
void ServeUsers(TScriptedServer& s, const TSeenBex& b, uint32_t total) {
  if (ServeAdminLogin(s, b)) return;
  if (!b.Is(kBexAdmin, kAdmGetUsersList)) return;
  // A count note, sent ahead of the items with request id 0, must not be taken for part of the
  // list.
  s.Send(kBexAdmin, kAdmUsersCount, 0, MakeWtld(1, DWordToBytes(1)) + MakeWtld(2, DWordToBytes(total)));
  // The start position, read as a big-endian dword 18 bytes into the request body.
  const uint32_t start = LoadU32BE(b.data.data() + 8 + 2 + 8);
  // Positions count from 1; the start is the last position already seen.
  uint32_t sent = 0;
  // At most one page from start + 1 on; only the entry at total carries more = 0. Example with
  // total 250 and start 200: positions 201 to 250 go out, 50 entries, the last saying none follow.
  for (uint32_t pos = start + 1; pos <= total && sent < kUsersListPage; ++pos, ++sent) {
    s.Send(kBexAdmin, kAdmUsersListItem, b.request_id,
           Entry(pos < total ? 1 : 0, pos, "user" + std::to_string(pos)));
  }
  // When the start is already at or past the end an empty answer still closes the request.
  if (sent == 0) s.Send(kBexAdmin, kAdmUsersListItem, b.request_id, EmptyAnswer(start));
}

TEST(KorvelAdminSession, UsersListPagesOnFromTheLastPosition) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) { ServeUsers(s, b, 250); });
  TAdminSession session(Settings(server.Port()));
  ASSERT_TRUE(session.Open(kKey).Ok());

  std::vector<TUserListItem> users;
  bool more = false;
  uint32_t next = 0;
  // With false only one page is fetched: 100 entries, more still true, and the next start is the
  // 100th position.
  TStatus st = session.UsersList(TAdminListKind::kRegistered, 0, false, users, more, next);
  ASSERT_TRUE(st.Ok()) << st.text;
  EXPECT_EQ(users.size(), 100u);
  EXPECT_TRUE(more);
  EXPECT_EQ(next, 100u);

  users.clear();
  // With true the session keeps asking from each page's last position until an entry says none
  // follow.
  st = session.UsersList(TAdminListKind::kRegistered, 0, true, users, more, next);
  ASSERT_TRUE(st.Ok()) << st.text;
  ASSERT_EQ(users.size(), 250u);
  EXPECT_FALSE(more);
  for (uint32_t i = 0; i < 250; ++i) EXPECT_EQ(users[i].account, "user" + std::to_string(i + 1));

  // The requests: the first page, then from the 100th and the 200th position.
  std::vector<uint32_t> starts;
  for (const TSeenBex& b : server.Received()) {
    if (b.Is(kBexAdmin, kAdmGetUsersList)) starts.push_back(LoadU32BE(b.data.data() + 18));
  }
  // The first call asks once from 0; the second asks from 0, 100 and 200, where the 50 entries
  // from 201 on end the list.
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 0, 100, 200}));
}

TEST(KorvelAdminSession, EmptyUsersList) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) { ServeUsers(s, b, 0); });
  TAdminSession session(Settings(server.Port()));
  ASSERT_TRUE(session.Open(kKey).Ok());
  std::vector<TUserListItem> users;
  // more and next start at other values, so the test shows the call sets them.
  bool more = true;
  uint32_t next = 9;
  ASSERT_TRUE(session.UsersList(TAdminListKind::kLoggedIn, 0, true, users, more, next).Ok());
  EXPECT_TRUE(users.empty());
  EXPECT_FALSE(more);
}

TEST(KorvelAdminSession, ExactlyOneFullPage) {
  // 100 entries: the 100th says no more follow, so nothing more is asked.
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) { ServeUsers(s, b, 100); });
  TAdminSession session(Settings(server.Port()));
  ASSERT_TRUE(session.Open(kKey).Ok());
  std::vector<TUserListItem> users;
  bool more = true;
  uint32_t next = 0;
  ASSERT_TRUE(session.UsersList(TAdminListKind::kRegistered, 0, true, users, more, next).Ok());
  EXPECT_EQ(users.size(), 100u);
  EXPECT_FALSE(more);
  int requests = 0;
  for (const TSeenBex& b : server.Received()) requests += b.Is(kBexAdmin, kAdmGetUsersList) ? 1 : 0;
  // The flag of the 100th entry ends the list, so a single request is sent.
  EXPECT_EQ(requests, 1);
}

TEST(KorvelAdminSession, ListThatDoesNotMoveOnStops) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) {
    if (ServeAdminLogin(s, b)) return;
    if (!b.Is(kBexAdmin, kAdmGetUsersList)) return;
    // Each page is 100 entries at position 5 with more set, so the next start never passes the
    // start asked for.
    for (uint32_t i = 0; i < kUsersListPage; ++i) s.Send(kBexAdmin, kAdmUsersListItem, b.request_id, Entry(1, 5, "same"));
  });
  TAdminSession session(Settings(server.Port()));
  ASSERT_TRUE(session.Open(kKey).Ok());
  std::vector<TUserListItem> users;
  bool more = false;
  uint32_t next = 0;
  const TStatus st = session.UsersList(TAdminListKind::kRegistered, 5, true, users, more, next);
  // The session stops with an error instead of asking for the same page again and again.
  EXPECT_EQ(st.failure, TFailure::kConnection);
  EXPECT_THAT(st.text, HasSubstr("does not move on"));
}

TEST(KorvelAdminSession, SetParamsAndUserOperation) {
  TScriptedServer server([](TScriptedServer& s, const TSeenBex& b) {
    if (ServeAdminLogin(s, b)) return;
    if (b.Is(kBexAdmin, kAdmSetNewParams)) {
      // The server answers 15 then 35, whatever the order of the request, so the results follow
      // the reply's order.
      s.Send(kBexAdmin, kAdmSetNewParamsReply, b.request_id, MakeWtld(15, WordToBytes(0)) + MakeWtld(35, WordToBytes(1)));
    }
    if (b.Is(kBexAdmin, kAdmUserOper)) {
      TTarvoUser u;
      u.AccountName = TWideStr::FromUtf8("carol");
      s.Send(kBexAdmin, kAdmUserOperReply, b.request_id, MakeWtld(1, WordToBytes(0)) + AccountToAdminWire(u));
    }
  });
  TAdminSession session(Settings(server.Port()));
  ASSERT_TRUE(session.Open(kKey).Ok());
  std::vector<TParamResult> results;
  // The request lists 35 before 15, yet results[1] is 35, the reply's second entry.
  ASSERT_TRUE(session.SetParams({{35, DWordToBytes(30)}, {15, DWordToBytes(20)}}, results).Ok());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].wtld, 35u);
  EXPECT_EQ(results[1].result, 1);

  TUserOperRequest request;
  request.op = TAdminOperCode::kDetails;
  request.account = "carol";
  TUserOperReply reply;
  // kDetails returns the account's details after the result code, as in ParseUserOperReply.
  ASSERT_TRUE(session.UserOper(request, reply).Ok());
  EXPECT_TRUE(reply.has_details);
  EXPECT_EQ(reply.details.AccountName.ToUtf8(), "carol");
}

}  // namespace
}  // namespace korvel::admin
