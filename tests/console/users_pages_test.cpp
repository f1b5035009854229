// The account pages driven with the protocol client's signals as replies.
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include "console/core/u_gen_cl.h"
#include "console/f_gen_cl.h"
#include "console/f_main.h"
#include "console/f_new_user.h"
#include "console/f_req_lists.h"
#include "console/f_send_msg.h"
#include "console/f_user_panel.h"
#include "console/f_users.h"
#include "console/f_users_texts.h"
#include "console/u_tarvo_proto.h"
#include "console/u_lang.h"
#include "core/u_tarvo_utils.h"
#include "tests/console/settings_fake_host.h"

namespace korvel::adm {
namespace {

using testing::TSettingsFakeHost;

// Looks up a named child of the given type. A missing one is reported with its name as a non-fatal
// failure, and null is still returned.
template <typename T>
T* Child(QWidget& root, const char* name) {
  T* w = root.findChild<T*>(name);
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// Builds a list item that carries an account, with the given position and more flag.
admin::TUserListItem ListItem(const std::string& account, uint32_t position, uint16_t more) {
  admin::TUserListItem item;
  item.more = more;
  item.position = position;
  item.has_account = true;
  item.account = account;
  return item;
}

// Collects column 0 of each top-level row, in order.
QStringList Accounts(const QTreeWidget* list) {
  QStringList out;
  for (int i = 0; i < list->topLevelItemCount(); ++i) out << list->topLevelItem(i)->text(0);
  return out;
}

// "Get next" needs both a full page of 100 items and a more flag on the last one. For example, 100
// items ending with more=1 enable it, while 99 ending with more=1 or 100 ending with more=0 do
// not.
TEST(UsersLists, GetNextOnlyAfterAFullPageThatSaysMore) {
  struct Case {
    int items;
    uint16_t last_more;
    bool next_enabled;
  } cases[] = {
      {100, 0, false},  // exactly 100 accounts: the 100th is the last
      {100, 1, true},
      {99, 1, false},   // more, but not the page's 100th
      {1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    TSettingsFakeHost host;
    TframeReqLists page(host, [](const admin::TUserOperRequest&) {});
    // The first request on a fresh page carries id 1, which every emitted item below uses.
    page.RequestList(TAdminListKind::kRegistered);  // request id 1
    for (int i = 1; i <= c.items; ++i) {
      // Every item but the last says more=1, so the case's last_more alone decides the end of the
      // page.
      emit host.client.UsersListItem(1, ListItem("u" + std::to_string(i), i, i == c.items ? c.last_more : 1));
    }
    EXPECT_EQ(page.List()->topLevelItemCount(), c.items);
    EXPECT_EQ(Child<QPushButton>(page, "btnGetNext")->isEnabled(), c.next_enabled);
  }
}

// Only items carrying the latest request's id are kept. Id-1 items are dropped both before and
// after id 2's item arrives.
TEST(UsersLists, ItemsOfAnEarlierRequestAreIgnored) {
  TSettingsFakeHost host;
  TframeReqLists page(host, [](const admin::TUserOperRequest&) {});
  page.RequestList(TAdminListKind::kLoggedIn);    // id 1
  page.RequestList(TAdminListKind::kRegistered);  // id 2
  emit host.client.UsersListItem(1, ListItem("old", 1, 1));
  emit host.client.UsersListItem(2, ListItem("new", 1, 0));
  emit host.client.UsersListItem(1, ListItem("old2", 2, 0));
  EXPECT_EQ(Accounts(page.List()), QStringList{"new"});
  // The row-count label ends with the number of rows, so one kept row gives ": 1".
  EXPECT_TRUE(Child<QLabel>(page, "lblRowCount")->text().endsWith(": 1"));
}

// An item with more=2 is taken as a refusal. It shows "Bad request" once, and the later "late"
// item of the same request adds no row.
TEST(UsersLists, ABadKindShowsBadRequestAndStops) {
  TSettingsFakeHost host;
  TframeReqLists page(host, [](const admin::TUserOperRequest&) {});
  page.RequestList(TAdminListKind::kRegistered);
  admin::TUserListItem refused;
  refused.more = 2;
  emit host.client.UsersListItem(1, refused);
  emit host.client.UsersListItem(1, ListItem("late", 1, 0));
  EXPECT_EQ(host.results, QStringList{Tr(116, "Bad request")});
  EXPECT_EQ(page.List()->topLevelItemCount(), 0);
}

TEST(UsersLists, RowTextHasTheCopiedForm) {
  TSettingsFakeHost host;
  TframeReqLists page(host, [](const admin::TUserOperRequest&) {});
  page.RequestList(TAdminListKind::kLoggedIn);
  admin::TUserListItem item = ListItem("ann", 7, 0);
  item.secure_email = "a@b.cc";
  item.last_ip = "127.0.0.1";
  item.login_count = 12;
  item.client_name = "Cli";
  item.client_version = std::array<uint16_t, 4>{1, 2, 3, 4};
  emit host.client.UsersListItem(1, item);
  ASSERT_EQ(page.List()->topLevelItemCount(), 1);
  EXPECT_EQ(page.RowText(page.List()->topLevelItem(0)), "ann;a@b.cc;127.0.0.1;12;;Cli (1.2.3.4)");
}

TEST(UsersPage, DeletingAnAccountRemovesItsRowAndSelectsTheNext) {
  TSettingsFakeHost host;
  TframeUsers users(host);
  TframeReqLists* lists = users.ListsPage();
  lists->RequestList(TAdminListKind::kRegistered);
  for (const char* a : {"a", "b", "c"}) emit host.client.UsersListItem(1, ListItem(a, 1, 1));
  // Row 1, "b", is selected before its delete.
  lists->List()->setCurrentItem(lists->List()->topLevelItem(1));

  admin::TUserOperRequest del;
  del.op = TAdminOperCode::kDelete;
  del.account = "b";
  users.SendOper(del);
  // Code 0 with id 2 is treated as the delete's success: b's row goes and the row after it, c,
  // becomes current.
  emit host.client.UserOperResult(0, 2, admin::TUserOperReply{});
  EXPECT_EQ(Accounts(lists->List()), (QStringList{"a", "c"}));
  ASSERT_NE(lists->List()->currentItem(), nullptr);
  EXPECT_EQ(lists->List()->currentItem()->text(0), "c");
  // The pending operation is ended once, and the status shows the text for code 0.
  EXPECT_EQ(host.ended, 1);
  EXPECT_EQ(host.results, QStringList{UserOperResultText(0)});

  // The last row deleted: the row before it is selected.
  del.account = "c";
  users.SendOper(del);
  emit host.client.UserOperResult(0, 2, admin::TUserOperReply{});
  EXPECT_EQ(lists->List()->currentItem()->text(0), "a");
}

// The panel opens on a details reply and closes on a failed one. A successful ban triggers a new
// details request; a failed kick does not.
TEST(UsersPage, RepliesOpenCloseAndRefreshTheUserPanel) {
  TSettingsFakeHost host;
  TframeUsers users(host);
  admin::TUserOperReply details;
  details.has_details = true;
  details.details.AccountName = TWideStr::FromUtf8("ann");
  details.details.FirstName = TWideStr::FromUtf8("Ann");

  admin::TUserOperRequest find;
  find.op = TAdminOperCode::kDetails;
  find.account = "ann";
  users.SendOper(find);
  emit host.client.UserOperResult(0, 7, details);
  EXPECT_FALSE(users.UserPanel()->isHidden());
  EXPECT_EQ(users.UserPanel()->Account(), "ann");
  // Rows are tab-separated label and value and end in CRLF. An empty last name still gets its row.
  EXPECT_TRUE(users.UserPanel()->AllRowsText().contains(Tr(405, "First name") + "\tAnn\r\n" + Tr(406, "Last name") + "\t\r\n"));

  // A done ban asks for the details again; a failed one does not.
  Child<QPushButton>(*users.UserPanel(), "btnBan")->click();
  // Code 0 with id 4 answers the ban, so requests now count details, ban and a second details
  // request: 3.
  emit host.client.UserOperResult(0, 4, admin::TUserOperReply{});
  EXPECT_EQ(host.requests.size(), 3);  // details, ban, details again
  Child<QPushButton>(*users.UserPanel(), "btnKick")->click();
  // Code 2 with id 6 answers the kick as failed, so only the kick itself is added: 4.
  emit host.client.UserOperResult(2, 6, admin::TUserOperReply{});
  EXPECT_EQ(host.requests.size(), 4);
  EXPECT_FALSE(users.UserPanel()->isHidden());  // only add and details close it

  users.SendOper(find);
  // A failed details reply (code 2, id 7) hides the panel and puts that code's text on the status
  // bar.
  emit host.client.UserOperResult(2, 7, admin::TUserOperReply{});
  EXPECT_TRUE(users.UserPanel()->isHidden());
  EXPECT_EQ(host.results.last(), UserOperResultText(2));
}

// Host answers no to every question. Delete on the panel and drop on the page each ask once, the
// first naming the account, and nothing is sent.
TEST(UsersPage, DeleteAndDropAskFirst) {
  TSettingsFakeHost host;
  TframeUsers users(host);
  admin::TUserOperReply details;
  details.has_details = true;
  details.details.AccountName = TWideStr::FromUtf8("ann");
  emit host.client.UserOperResult(0, 7, details);
  host.answer = false;
  Child<QPushButton>(*users.UserPanel(), "btnDelete")->click();
  Child<QPushButton>(users, "btnActDrop")->click();
  ASSERT_EQ(host.questions.size(), 2);
  EXPECT_TRUE(host.questions[0].contains("ann"));
  EXPECT_TRUE(host.requests.isEmpty());  // nothing sent without a yes
}

TEST(UsersPage, TheApplyBarBelongsToTheGeneralListSubPage) {
  TSettingsFakeHost host;
  TframeUsers users(host);
  // The apply-bar property is off while the general list sub-page is closed.
  EXPECT_FALSE(users.property(kShowApplyProperty).toBool());
  Child<QPushButton>(users, "btnActGenCL")->click();
  EXPECT_TRUE(users.GenClOpen());
  EXPECT_TRUE(users.property(kShowApplyProperty).toBool());
  EXPECT_GT(host.changes, 0);  // the window re-evaluates its bar
  // Only the back button visible on the open sub-page is clicked, since several pages have one.
  for (QPushButton* back : users.findChildren<QPushButton*>("btnBack")) {
    if (back->isVisibleTo(&users)) back->click();
  }
  EXPECT_FALSE(users.GenClOpen());
  EXPECT_FALSE(users.property(kShowApplyProperty).toBool());
}

// ShowUser loads account "ann", nick "annie" and country 84. Each case edits one row and checks
// whether that yields a field and which one.
TEST(UserPanel, OnlyChangedValuesBecomeUpdateFields) {
  TSettingsFakeHost host;
  TframeUserPanel panel(host, [](const admin::TUserOperRequest&) {});
  TTarvoUser u;
  u.AccountName = TWideStr::FromUtf8("ann");
  u.Nick = TWideStr::FromUtf8("annie");
  u.CountryCode = 84;
  panel.ShowUser(u);
  struct Case {
    int row;  // details number - 2
    QString value;
    bool changed;
    uint32_t wtld;
    std::string wire;
  } cases[] = {
      {0, "bob", false, 0, ""},  // the account cannot be edited
      {2, " annie ", false, 0, ""},
      {2, "Ann", true, 6, "Ann"},
      {5, "84", false, 0, ""},
      {5, "75", true, 9, WordToBytes(75)},
      {1, "not an address", false, 0, ""},
      {1, "a@b.cc", true, 4, "a@b.cc"},
      {13, "1970-01-02", true, 17, QWordToBytes(86400)},
      {12, "2", true, 16, ByteToBytes(2)},
  };
  // " annie " is trimmed to the current nick and "84" equals the country, so neither is a change.
  // "75" becomes field 9 as a word, and an invalid address is no change. 1970-01-02 becomes field
  // 17 holding 86400, one day, as a qword.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    admin::TParamValue field;
    ASSERT_EQ(panel.ChangedField(c.row, c.value, field), c.changed);
    if (!c.changed) continue;
    EXPECT_EQ(field.wtld, c.wtld);
    EXPECT_EQ(field.wire, c.wire);
  }
}

// Add needs a non-blank account and a password. The email may be empty, but if present it must be
// a full address: "a@b" is refused.
TEST(NewUser, AddIsEnabledOnlyForAValidAccount) {
  struct Case {
    const char* account;
    const char* password;
    const char* email;
    bool enabled;
  } cases[] = {
      {"ann", "pw", "", true},   {"ann", "pw", "a@b.cc", true}, {"  ", "pw", "", false},
      {"ann", "", "", false},    {"ann", "pw", "a@b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account + std::string("/") + c.password + "/" + c.email);
    TSettingsFakeHost host;
    std::vector<admin::TUserOperRequest> sent;
    TframeNewUser page(host, [&](const admin::TUserOperRequest& r) { sent.push_back(r); });
    QTest::keyClicks(Child<QLineEdit>(page, "editNewAccount"), c.account);
    QTest::keyClicks(Child<QLineEdit>(page, "editNewPassword"), c.password);
    QTest::keyClicks(Child<QLineEdit>(page, "editNewSecureEmail"), c.email);
    QPushButton* add = Child<QPushButton>(page, "btnAdd");
    EXPECT_EQ(add->isEnabled(), c.enabled);
    // Clicking a disabled Add sends nothing, so sent stays empty for those cases.
    add->click();
    ASSERT_EQ(sent.size(), c.enabled ? 1u : 0u);
    if (c.enabled) {
      EXPECT_EQ(sent[0].op, TAdminOperCode::kAdd);
      EXPECT_EQ(sent[0].account, c.account);
    }
  }
}

// The line with a single separator is rejected before any request. The message quotes its first 50
// characters followed by "..". The valid first line and the blank line do not prevent the check.
TEST(NewUser, AnInvalidLineStopsTheImportBeforeAnythingIsSent) {
  TSettingsFakeHost host;
  TframeNewUser page(host, [](const admin::TUserOperRequest&) {});
  Child<QPlainTextEdit>(page, "editImport")->setPlainText("ok;pw;\n\nthis-line-has;one-separator-and-is-far-longer-than-fifty-characters");
  Child<QPushButton>(page, "btnImport")->click();
  ASSERT_EQ(host.messages.size(), 1);
  EXPECT_EQ(host.messages[0], Tr(227, "Invalid line:") + "\nthis-line-has;one-separator-and-is-far-longer-than..");
  EXPECT_FALSE(page.ImportRunning());
  EXPECT_FALSE(Child<QPlainTextEdit>(page, "editImport")->isHidden());
}

// Only line a has a field past the third, so only a gets an update after its add. For b, code 3 on
// its add is recorded and the run moves on to c.
TEST(NewUser, ImportRunsLineByLineAndEndsWhenTheConnectionGoes) {
  TSettingsFakeHost host;
  TframeUsers users(host);
  TframeNewUser* page = users.NewUserPage();
  Child<QPlainTextEdit>(*page, "editImport")->setPlainText("a;pw;;First\nb;pw;;\nc;pw;;");
  QPushButton* import = Child<QPushButton>(*page, "btnImport");
  import->click();
  ASSERT_TRUE(page->ImportRunning());
  EXPECT_FALSE(import->isEnabled());
  const admin::TUserOperReply none;
  emit host.client.UserOperResult(0, kImportAddRequestId, none);     // a added, its update follows
  emit host.client.UserOperResult(0, kImportUpdateRequestId, none);  // a updated
  emit host.client.UserOperResult(3, kImportAddRequestId, none);     // b exists: on to c
  EXPECT_EQ(Child<QPlainTextEdit>(*page, "editImportResult")->toPlainText(),
            "a - " + UserOperResultText(0) + "\nb - " + UserOperResultText(3));
  EXPECT_TRUE(host.results.isEmpty());  // the import's replies are not status texts
  // Losing the connection ends the import and re-enables the button. A later add reply leaves the
  // two result lines unchanged.
  emit host.client.ConnectionLost("gone");
  EXPECT_FALSE(page->ImportRunning());
  EXPECT_TRUE(import->isEnabled());
  emit host.client.UserOperResult(0, kImportAddRequestId, none);  // late: ignored
  EXPECT_EQ(Child<QPlainTextEdit>(*page, "editImportResult")->toPlainText().count('\n'), 1);
}

// Whitespace-only text keeps Send disabled. Sending disables it again and stores the text as
// typed, leading spaces included, and a new page reads that file back when Opened is called.
TEST(SendMsg, SendNeedsTextAndPausesAfterSending) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  TSettingsFakeHost host;
  TframeSendMsg page(host);
  page.SetMessageFile(dir.filePath("sysmsg.txt"));
  QPushButton* send = Child<QPushButton>(page, "btnSendMsg");
  QPlainTextEdit* text = Child<QPlainTextEdit>(page, "editMessage");
  QTest::keyClicks(text, "   ");
  EXPECT_FALSE(send->isEnabled());
  QTest::keyClicks(text, "hello");
  EXPECT_TRUE(send->isEnabled());
  send->click();
  EXPECT_FALSE(send->isEnabled());  // paused
  EXPECT_EQ(host.requests.size(), 1);
  QFile saved(dir.filePath("sysmsg.txt"));
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(saved.readAll(), "   hello");

  TframeSendMsg reopened(host);
  reopened.SetMessageFile(dir.filePath("sysmsg.txt"));
  reopened.Opened();
  EXPECT_EQ(Child<QPlainTextEdit>(reopened, "editMessage")->toPlainText(), "   hello");
}

// The parameters a general list arrives with: field 45 holds the serialized list, 56 the
// clear-users flag byte and 57 a zero byte.
admin::TParamList GenClParams(const TGenCL& list, bool clear_users) {
  return {{45, list.Serialize()}, {56, ByteToBytes(clear_users ? 1 : 0)}, {57, ByteToBytes(0)}};
}

// Collect emits only fields that differ from what was filled. "STAFF" clashes with "Staff", so
// group names are compared without case. After a contact is added and the box is checked, only 45
// and 56 are sent, never the unchanged 57.
TEST(GenClPage, ApplySendsOnlyWhatChanged) {
  TSettingsFakeHost host;
  TframeGenCL page(host);
  TGenCL received;
  ASSERT_EQ(received.AddGroup("Staff", 0), TGenClResult::kOk);
  const admin::TParamList params = GenClParams(received, false);
  page.Fill(params);
  admin::TParamList out;
  page.Collect(params, out);
  EXPECT_TRUE(out.empty());

  // A duplicate group is refused and changes nothing.
  QTest::keyClicks(Child<QLineEdit>(page, "editGroupName"), "STAFF");
  Child<QPushButton>(page, "btnAddGroup")->click();
  EXPECT_EQ(host.messages, QStringList{Tr(191, "Already exists")});
  page.Collect(params, out);
  EXPECT_TRUE(out.empty());

  QTest::keyClicks(Child<QLineEdit>(page, "editContactAccount"), "Ann");
  Child<QPushButton>(page, "btnAddContact")->click();
  Child<QCheckBox>(page, "chkClearUsersCl")->setChecked(true);
  page.Collect(params, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].wtld, 45u);
  TGenCL sent;
  ASSERT_TRUE(sent.Load(out[0].wire));
  ASSERT_NE(sent.FindContact("ann"), nullptr);
  EXPECT_NE(sent.FindGroup("staff"), nullptr);
  EXPECT_EQ(out[1].wtld, 56u);
  EXPECT_EQ(out[1].wire, ByteToBytes(1));
  EXPECT_GT(host.changes, 0);

  // 45 refused, 56 applied: one refusal.
  EXPECT_EQ(page.TakeResults({{56, 0}, {45, 1}}, out), 1);
}

// Checking an item only marks it, and the digest stays the same until Delete checked is confirmed.
// Then Staff goes together with its contact ann, leaving bob as the single item. Moving an item to
// a group id that does not exist shows a message.
TEST(GenClPage, ChecksMarkItemsForDeletionWithoutChangingTheList) {
  TSettingsFakeHost host;
  TframeGenCL page(host);
  TGenCL received;
  uint32_t group = 0;
  ASSERT_EQ(received.AddGroup("Staff", 0, &group), TGenClResult::kOk);
  ASSERT_EQ(received.AddContact("ann", "Ann", group), TGenClResult::kOk);
  ASSERT_EQ(received.AddContact("bob", "Bob", 0), TGenClResult::kOk);
  page.Fill(GenClParams(received, false));
  QTreeWidget* tree = page.Tree();
  ASSERT_EQ(tree->topLevelItemCount(), 2);
  EXPECT_EQ(tree->topLevelItem(0)->child(0)->text(0), "Ann (ann)");
  const QString digest = Child<QLineEdit>(page, "editGenClDigest")->text();
  tree->topLevelItem(0)->setCheckState(0, Qt::Checked);
  EXPECT_EQ(Child<QLineEdit>(page, "editGenClDigest")->text(), digest);
  Child<QPushButton>(page, "btnDeleteChecked")->click();
  ASSERT_EQ(host.questions.size(), 1);
  EXPECT_EQ(page.Edited().Items().size(), 1u);  // the group went with its contact
  EXPECT_NE(Child<QLineEdit>(page, "editGenClDigest")->text(), digest);
  page.MoveItem(page.Edited().Items()[0].id, 12345);  // no such group
  EXPECT_EQ(host.messages.size(), 1);
}

}  // namespace
}  // namespace korvel::adm
