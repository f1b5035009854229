// The settings pages driven as the administrator would: filled from
// received parameters, typed into, collected for the common Apply.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

#include "admin/u_ext_admin_list.h"
#include "console/core/u_param_collect.h"
#include "console/f_bans.h"
#include "console/f_limits.h"
#include "console/f_server.h"
#include "console/f_transp.h"
#include "console/u_apply.h"
#include "console/u_lang.h"
#include "core/u_admin_params.h"
#include "core/u_tarvo_utils.h"
#include "tests/console/settings_fake_host.h"

namespace korvel::adm {
namespace {

using testing::TSettingsFakeHost;

// Every parameter the server sends, with distinct values: numbers 100 +
// wTLD, switches on for odd numbers, texts "t<wTLD>".
admin::TParamList Received() {
  // Builds one value per parameter in the server's send order, each chosen by its kind. kBytes
  // parameters are left out, and 29 is set as text afterwards.
  admin::TParamList list;
  for (uint32_t wtld : AdminParamSendOrder()) {
    const TAdminParamDef* def = FindAdminParam(wtld);
    switch (def->kind) {
      // 100 + wTLD makes every number unique, so a box showing, for example, "102" can only hold
      // parameter 2.
      case TAdminParamKind::kDWord: list.push_back(NumberParam(wtld, 100 + wtld)); break;
      case TAdminParamKind::kByte: list.push_back(NumberParam(wtld, wtld % 2)); break;
      case TAdminParamKind::kText: list.push_back(TextParam(wtld, "t" + std::to_string(wtld))); break;
      case TAdminParamKind::kBytes: break;
    }
  }
  // Two ban entries separated by CRLF: a single address and a range. BanListEditing relies on this
  // order, with the range at row 1.
  SetParam(list, TextParam(29, "10.0.0.1\r\n10.0.0.5-10.0.0.9\r\n"));
  return list;
}

template <typename W>
W* Find(QWidget& page, const QString& name) {
  // A missing widget is recorded as a test failure but returns nullptr. Callers that dereference
  // it must check first, or the test crashes.
  W* w = page.findChild<W*>(name);
  EXPECT_NE(w, nullptr) << name.toStdString();
  return w;
}

// Selects all, deletes and types key by key, so the page sees real edits and its change handling
// runs, unlike a setText call.
void Retype(QLineEdit* edit, const QString& text) {
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Delete);
  QTest::keyClicks(edit, text);
}

std::string Sent(const admin::TParamList& out, uint32_t wtld) {
  const admin::TParamValue* p = admin::FindParam(out, wtld);
  // The marker text makes a parameter that was not sent show up plainly in a failed comparison.
  return p != nullptr ? p->wire : "<not sent>";
}

TEST(SettingsPages, UnchangedPagesSendNothingAndFillingIsNoEdit) {
  TSettingsFakeHost host;
  TframeServer server(host);
  TframeLimits limits(host);
  TframeBans bans(host);
  const admin::TParamList rx = Received();
  for (TParamPage* p : std::initializer_list<TParamPage*>{&server, &limits, &bans}) {
    p->Fill(rx);
    admin::TParamList out;
    p->Collect(rx, out);
    // gtest only evaluates the streamed message when the expectation fails. front() therefore only
    // runs when out holds something.
    EXPECT_TRUE(out.empty()) << out.front().wtld;
  }
  // Filling the boxes from received values must not count as an edit by the administrator.
  EXPECT_EQ(host.changes, 0);
  EXPECT_EQ(Find<QLineEdit>(server, "editPortMain")->text(), "102");
  EXPECT_TRUE(Find<QCheckBox>(server, "chkStartAdmin")->isChecked());
  EXPECT_EQ(Find<QLineEdit>(server, "editBaseDir")->text(), "t1");
  EXPECT_EQ(Find<QLineEdit>(limits, "editLimit32")->text(), "t32");
  EXPECT_EQ(Find<QListWidget>(bans, "listBans")->count(), 2);
}

TEST(SettingsPages, ClearingPortsAndZeroLimits) {
  TSettingsFakeHost host;
  TframeServer server(host);
  TframeLimits limits(host);
  const admin::TParamList rx = Received();
  server.Fill(rx);
  limits.Fill(rx);
  // Results expected: 43 and 66 are sent as 0, and 10 as 0 because it takes 0 as a value. 18 is
  // sent as 250. The main port and limit 16 cannot take empty or 0, so they are not sent and are
  // reset. 33 is unchanged once trimmed. That makes the four entries checked below.
  Retype(Find<QLineEdit>(server, "editPortMainOpt1"), "");    // 43: the port goes off
  Retype(Find<QLineEdit>(server, "editPortMainOpt2SSL"), "");  // 66
  Retype(Find<QLineEdit>(server, "editPortMain"), "");         // 2: the main port cannot go
  Retype(Find<QLineEdit>(limits, "editLimit16"), "0");         // maximum groups
  Retype(Find<QLineEdit>(limits, "editLimit10"), "0");         // maximum clients
  Retype(Find<QLineEdit>(limits, "editLimit18"), "250");
  Retype(Find<QLineEdit>(limits, "editLimit33"), "  t33 ");    // same text once trimmed
  EXPECT_GT(host.changes, 0);
  admin::TParamList out;
  server.Collect(rx, out);
  limits.Collect(rx, out);
  EXPECT_EQ(Sent(out, 43), DWordToBytes(0));
  EXPECT_EQ(Sent(out, 66), DWordToBytes(0));
  EXPECT_EQ(Sent(out, 10), DWordToBytes(0));
  EXPECT_EQ(Sent(out, 18), DWordToBytes(250));
  EXPECT_EQ(out.size(), 4u);
  // A reset box shows the received value again: 100 + 2 and 100 + 16.
  EXPECT_EQ(Find<QLineEdit>(server, "editPortMain")->text(), "102");
  EXPECT_EQ(Find<QLineEdit>(limits, "editLimit16")->text(), "116");
}

TEST(SettingsPages, NumberBoxesTakeDigitsAndShowTheirValue) {
  TSettingsFakeHost host;
  TframeLimits limits(host);
  limits.Fill(Received());
  QLineEdit* box = Find<QLineEdit>(limits, "editLimit25");
  // The box takes no non-digit keys and drops leading zeros, so "0042x7" ends as "427".
  Retype(box, "0042x7");
  EXPECT_EQ(box->text(), "427");
  Retype(box, "4294967296");  // one above 32 bits: no number
  EXPECT_EQ(box->text(), "");
}

TEST(SettingsPages, EveryLimitHasANamedBoxWithAHint) {
  TSettingsFakeHost host;
  TframeLimits limits(host);
  for (uint32_t wtld : {10, 15, 16, 17, 18, 19, 60, 61, 62, 20, 21, 22, 23, 24, 25, 26, 27, 28, 32, 33, 34, 35, 13,
                        14, 50, 52, 59}) {
    QLineEdit* box = Find<QLineEdit>(limits, QString("editLimit%1").arg(wtld));
    // A missing box has already failed inside Find. The check only keeps this loop from
    // dereferencing nullptr.
    if (box != nullptr) {
      EXPECT_FALSE(box->toolTip().isEmpty()) << wtld;
    }
  }
}

TEST(SettingsPages, ResultsKeepAppliedValuesAndShowServerValuesForRefused) {
  TSettingsFakeHost host;
  TframeServer server(host);
  const admin::TParamList rx = Received();
  server.Fill(rx);
  QLineEdit* main = Find<QLineEdit>(server, "editPortMain");
  QLineEdit* admin_port = Find<QLineEdit>(server, "editPortAdmin");
  QCheckBox* log = Find<QCheckBox>(server, "chkLogAdmin");  // 39: on
  Retype(main, "7100");
  Retype(admin_port, "7200");
  // The three changes give 2, 3 and 39 in out. 39 is odd and so was received on.
  log->setChecked(false);
  admin::TParamList out;
  server.Collect(rx, out);
  ASSERT_EQ(out.size(), 3u);
  // 3 and 39 are refused, so the count is 2. The accepted 2 keeps the typed 7100, while the
  // refused ones return to 103 and ticked.
  EXPECT_EQ(server.TakeResults({{2, 0}, {3, 1}, {39, 1}}, out), 2);
  EXPECT_EQ(main->text(), "7100");
  EXPECT_EQ(admin_port->text(), "103");
  EXPECT_TRUE(log->isChecked());
}

// The admin listener's address: shown as received, a change is sent as
// text, and clearing the box (every address) is a change too.
TEST(SettingsPages, AdminBindAddressIsShownAndSent) {
  TSettingsFakeHost host;
  TframeServer server(host);
  admin::TParamList rx = Received();
  SetParam(rx, TextParam(70, "127.0.0.1"));
  server.Fill(rx);
  QLineEdit* address = Find<QLineEdit>(server, "editAdminBindAddress");
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->text(), "127.0.0.1");
  EXPECT_FALSE(address->toolTip().isEmpty());
  Retype(address, "127.0.0.2");
  admin::TParamList out;
  server.Collect(rx, out);
  // Only the address changed, so exactly one parameter is collected, and it travels as plain text.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Sent(out, 70), "127.0.0.2");
  Retype(address, "");
  out.clear();
  server.Collect(rx, out);
  EXPECT_EQ(Sent(out, 70), "");
  // Refused: the server's address again.
  EXPECT_EQ(server.TakeResults({{70, 1}}, out), 1);
  EXPECT_EQ(address->text(), "127.0.0.1");
}

// The browser port's settings: each box shows its parameter with a hint,
// a port emptied is the port off, a ping interval of 0 is a value, and the
// lists go as typed.
TEST(SettingsPages, BrowserSettingsAreShownAndSent) {
  TSettingsFakeHost host;
  TframeServer server(host);
  const admin::TParamList rx = Received();
  server.Fill(rx);
  // Each box is retyped before a single Collect. The loop over the table therefore sends all five
  // at once, and the count equals the number of rows.
  struct {
    const char* box;
    uint32_t wtld;
    const char* shown;
    const char* typed;
    std::string sent;
  } cases[] = {
      {"editPortWeb", 71, "171", "", DWordToBytes(0)},
      {"editPortWebSSL", 72, "172", "8443", DWordToBytes(8443)},
      {"editWebOrigins", 73, "t73", "https://chat.example.org", "https://chat.example.org"},
      {"editWebPingSecs", 74, "174", "0", DWordToBytes(0)},
      {"editTrustedProxies", 75, "t75", "10.0.0.0/8, ::1", "10.0.0.0/8, ::1"},
  };
  for (const auto& c : cases) {
    QLineEdit* box = Find<QLineEdit>(server, c.box);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), c.shown) << c.box;
    EXPECT_FALSE(box->toolTip().isEmpty()) << c.box;
    Retype(box, c.typed);
  }
  admin::TParamList out;
  server.Collect(rx, out);
  EXPECT_EQ(out.size(), std::size(cases));
  for (const auto& c : cases) EXPECT_EQ(Sent(out, c.wtld), c.sent) << c.box;
  // Refused: the server's value again.
  EXPECT_EQ(server.TakeResults({{71, 0}, {72, 1}, {73, 1}, {74, 0}, {75, 0}}, out), 2);
  EXPECT_EQ(Find<QLineEdit>(server, "editPortWeb")->text(), "0");
  EXPECT_EQ(Find<QLineEdit>(server, "editPortWebSSL")->text(), "172");
  EXPECT_EQ(Find<QLineEdit>(server, "editWebOrigins")->text(), "t73");
}

TEST(SettingsPages, TurningTlsOrDomainLogonOnTellsTheAdministrator) {
  TSettingsFakeHost host;
  TframeServer server(host);
  admin::TParamList rx = Received();
  // 63 and 68 are set off so that a click by the administrator turns them on.
  SetParam(rx, NumberParam(63, 0));
  SetParam(rx, NumberParam(68, 0));
  server.Fill(rx);
  // The page is shown so that mouse clicks reach the check boxes.
  server.show();
  QCheckBox* tls = Find<QCheckBox>(server, "chkStartMainSSL");
  QCheckBox* domain = Find<QCheckBox>(server, "chkWinDomainAuth");
  // What the box does here: the server asks PAM, there is no Windows domain.
  EXPECT_EQ(domain->text(), QStringLiteral("Check passwords with the system (PAM)"));
  QTest::mouseClick(tls, Qt::LeftButton);
  ASSERT_EQ(host.messages.size(), 1);
  EXPECT_FALSE(host.messages[0].isEmpty());
  QTest::mouseClick(tls, Qt::LeftButton);  // off again: nothing to tell
  EXPECT_EQ(host.messages.size(), 1);
  // Received() has 63 on, being odd. Turning it on by filling must not bring the message, which
  // only follows a click.
  server.Fill(Received());  // 63 on from the server: no question of the administrator's
  EXPECT_EQ(host.messages.size(), 1);
  QTest::mouseClick(domain, Qt::LeftButton);
  ASSERT_EQ(host.messages.size(), 2);
  // Domain logon brings its own text, distinct from the TLS one.
  EXPECT_NE(host.messages[1], host.messages[0]);
}

TEST(SettingsPages, BanListEditing) {
  TSettingsFakeHost host;
  TframeBans bans(host);
  const admin::TParamList rx = Received();
  bans.Fill(rx);
  bans.show();
  QListWidget* list = Find<QListWidget>(bans, "listBans");
  QLineEdit* single = Find<QLineEdit>(bans, "editBanSingle");
  QLineEdit* first = Find<QLineEdit>(bans, "editBanFirst");
  QLineEdit* last = Find<QLineEdit>(bans, "editBanLast");
  QPushButton* ok = Find<QPushButton>(bans, "btnBanOk");
  // Each add opens the single-address form, retypes it and confirms with OK. A refused entry shows
  // a message and leaves the list as it was.
  auto add = [&](const QString& text) {
    QTest::mouseClick(Find<QPushButton>(bans, "btnBanAdd"), Qt::LeftButton);
    Retype(single, text);
    QTest::mouseClick(ok, Qt::LeftButton);
  };

  add("*.1.2.3");
  add("10.0.0.1");
  EXPECT_EQ(list->count(), 2);
  ASSERT_EQ(host.messages.size(), 2);
  EXPECT_EQ(host.messages[0], Tr(233, "The address is not valid."));
  EXPECT_EQ(host.messages[1], Tr(191, "The entry is already in the list."));
  add("192.168.*.*");
  EXPECT_EQ(list->count(), 3);
  EXPECT_EQ(host.messages.size(), 2);
  // korvel-admin's check: what the server would misread is refused, a
  // network is stored as its range.
  add("999.1.1.1");
  EXPECT_EQ(host.messages.size(), 3);
  EXPECT_EQ(host.messages.last(), Tr(233, "The address is not valid."));
  add("172.16.0.0/12");
  EXPECT_EQ(host.messages.size(), 3);
  ASSERT_EQ(list->count(), 4);
  EXPECT_EQ(list->item(3)->text(), "172.16.0.0-172.31.255.255");
  delete list->takeItem(3);

  // Switching forms carries the typed address along.
  QTest::mouseClick(Find<QPushButton>(bans, "btnBanAdd"), Qt::LeftButton);
  Retype(single, "10.9.0.1");
  QTest::mouseClick(Find<QRadioButton>(bans, "radioBanRange"), Qt::LeftButton);
  EXPECT_EQ(first->text(), "10.9.0.1");
  EXPECT_TRUE(single->text().isEmpty());
  Retype(last, "10.9.0.1");
  QTest::mouseClick(ok, Qt::LeftButton);
  // A range whose start equals its end is refused as well.
  EXPECT_EQ(host.messages.last(), Tr(234, "The start of the range must be below its end."));
  Retype(last, "10.9.0.200");
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_EQ(list->count(), 4);
  EXPECT_EQ(list->item(3)->text(), "10.9.0.1-10.9.0.200");

  // Editing a range opens the range form; keeping it unchanged is allowed.
  const int messages = host.messages.size();
  list->setCurrentRow(1);
  QTest::mouseClick(Find<QPushButton>(bans, "btnBanEdit"), Qt::LeftButton);
  EXPECT_TRUE(Find<QRadioButton>(bans, "radioBanRange")->isChecked());
  EXPECT_EQ(first->text(), "10.0.0.5");
  EXPECT_EQ(last->text(), "10.0.0.9");
  QTest::mouseClick(ok, Qt::LeftButton);
  EXPECT_EQ(host.messages.size(), messages);
  EXPECT_EQ(list->item(1)->text(), "10.0.0.5-10.0.0.9");

  list->setCurrentRow(0);
  QTest::mouseClick(Find<QPushButton>(bans, "btnBanRemove"), Qt::LeftButton);
  admin::TParamList out;
  bans.Collect(rx, out);
  EXPECT_EQ(Sent(out, 29), "10.0.0.5-10.0.0.9\r\n192.168.*.*\r\n10.9.0.1-10.9.0.200");
  EXPECT_EQ(bans.TakeResults({{29, 1}}, out), 1);
  // After the refusal the list holds the two received entries again.
  EXPECT_EQ(list->count(), 2);  // the server's list again

  QTest::mouseClick(Find<QPushButton>(bans, "btnBanClear"), Qt::LeftButton);
  out.clear();
  bans.Collect(rx, out);
  EXPECT_EQ(Sent(out, 29), "");
  // An accepted result counts as no refusal, and the cleared list stays empty.
  EXPECT_EQ(bans.TakeResults({{29, 0}}, out), 0);
  EXPECT_EQ(list->count(), 0);
}

// Builds a transport list as ExtensionList delivers it. A leading DWord of 1 is followed by a
// 16-byte identifier of '\xAB' bytes, then the length of the field list and the fields themselves.
// Fields 1 and 2 give the selector text "Foo (beta)". 6 and 7 are the two switches, 8 the allow
// list, and 160 to 164 the proxy settings, with the password passed in.
std::string TransportList(const std::string& password) {
  std::string e;
  AppendStld(e, 1, "Foo");
  AppendStld(e, 2, "beta");
  AppendStld(e, 3, "Bridges to Foo");
  AppendStld(e, 4, "");
  AppendStld(e, 5, DWordToBytes(2));
  AppendStld(e, 6, ByteToBytes(1));
  AppendStld(e, 7, ByteToBytes(1));
  AppendStld(e, 8, "alice\r\n");
  AppendStld(e, 160, ByteToBytes(4));
  AppendStld(e, 161, "proxy.local");
  AppendStld(e, 162, DWordToBytes(1080));
  AppendStld(e, 163, "pu");
  AppendStld(e, 164, password);
  return DWordToBytes(1) + std::string(16, '\xAB') + DWordToBytes(static_cast<uint32_t>(e.size())) + e;
}

// The size is passed explicitly so that embedded zero bytes in the binary string are kept.
QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

TEST(SettingsPages, TransportUpdateSendsEveryFieldWhenOneChanged) {
  TSettingsFakeHost host;
  // Adds an account to Candidates(), which later fills the allow-name combo as "carol*Carol C".
  host.candidates.Add("carol", "Carol C");
  TframeServer server(host);
  TframeTransp& page = server.Transports();
  server.show();
  emit host.client.ExtensionList(kExtKindTransport, Bytes(TransportList("old")));
  QComboBox* selector = Find<QComboBox>(page, "comboTransport");
  ASSERT_EQ(selector->count(), 1);
  EXPECT_EQ(selector->itemText(0), "Foo (beta)");
  EXPECT_EQ(Find<QLabel>(page, "lblTranspUuid")->text(), "UUID: " + QString("AB").repeated(16));
  QPushButton* apply = Find<QPushButton>(page, "btnTranspApply");
  // Nothing is changed right after the list arrives, so the per-transport Apply starts off
  // disabled.
  EXPECT_FALSE(page.ChangedFields().has_value());
  EXPECT_FALSE(apply->isEnabled());

  QLineEdit* password = Find<QLineEdit>(page, "editTranspProxyPassword");
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  Retype(password, "new");
  TExtSettings expected;
  expected.enabled = true;
  expected.use_allow_list = true;
  expected.allow_list = {"alice"};
  expected.proxy_type = 4;
  expected.proxy_host = "proxy.local";
  expected.proxy_port = 1080;
  expected.proxy_user = "pu";
  expected.proxy_password = "new";
  // Changing only the password yields an update carrying every field of the transport, with the
  // received values for the rest. alice comes from field 8 without its CRLF.
  EXPECT_EQ(page.ChangedFields(), ExtUpdateFields(std::string(16, '\xAB'), expected));

  // A candidate picked from the users page goes in by its account.
  QComboBox* name = Find<QComboBox>(page, "comboAllowName");
  name->setCurrentIndex(name->findText("carol*Carol C"));
  QTest::mouseClick(Find<QPushButton>(page, "btnAllowAdd"), Qt::LeftButton);
  ASSERT_EQ(Find<QListWidget>(page, "listAllow")->count(), 2);
  EXPECT_EQ(Find<QListWidget>(page, "listAllow")->item(1)->text(), "carol");

  ASSERT_TRUE(apply->isEnabled());
  // The click begins one request and disables Apply until the reply arrives. The reply is matched
  // by the same 16-byte identifier.
  QTest::mouseClick(apply, Qt::LeftButton);
  EXPECT_EQ(host.requests.size(), 1);
  EXPECT_FALSE(apply->isEnabled());
  emit host.client.ExtensionUpdateResult(Bytes(std::string(16, '\xAB')), kExtUpdateApplied);
  EXPECT_EQ(host.ended, 1);
  EXPECT_EQ(host.results, QStringList{Tr(115, "Done")});
  EXPECT_FALSE(page.ChangedFields().has_value());  // the sent values are the received ones now
  EXPECT_EQ(page.Entries().front().settings.proxy_password, "new");

  // A refusal puts the received values back.
  Retype(password, "newer");
  QTest::mouseClick(apply, Qt::LeftButton);
  emit host.client.ExtensionUpdateResult(Bytes(std::string(16, '\xAB')), kExtUpdateRefused);
  EXPECT_EQ(host.results.last(), Tr(140, "Some parameters were refused"));
  EXPECT_EQ(password->text(), "new");
}

TEST(SettingsPages, OnlyParameterControlsCountAsChangesForTheCommonApply) {
  TSettingsFakeHost host;
  TframeServer server(host);
  TframeBans bans(host);
  server.Fill(Received());
  bans.Fill(Received());
  emit host.client.ExtensionList(kExtKindTransport, Bytes(TransportList("old")));
  TStateHolder state;
  // The snapshot covers both pages. Changes in the transport page and in the unconfirmed ban form
  // are outside what the common Apply compares, unlike editFTProxyHost, which is one of the server
  // page's parameter boxes.
  state.Snapshot({&server, &bans});
  Retype(Find<QLineEdit>(server, "editTranspProxyPassword"), "new");
  QTest::mouseClick(Find<QPushButton>(bans, "btnBanAdd"), Qt::LeftButton);
  Retype(Find<QLineEdit>(bans, "editBanSingle"), "10.1.1.1");
  EXPECT_FALSE(state.Differs());
  Retype(Find<QLineEdit>(server, "editFTProxyHost"), "relay.local");
  EXPECT_TRUE(state.Differs());
}

// The window's least client area is 800 by 650; the page menu, the status
// bar and the bottom bar take part of it. In the rest every label and check
// box of a page shows its whole text.
TEST(SettingsPages, NoCaptionIsCutInTheSmallestWindow) {
  TSettingsFakeHost host;
  TframeServer server(host);
  TframeLimits limits(host);
  TframeBans bans(host);
  emit host.client.ExtensionList(kExtKindTransport, Bytes(TransportList("old")));
  QTabWidget* tabs = Find<QTabWidget>(server, "tabsServer");
  // -1 marks a page without tabs. The server page is checked once for each of its tabs, since only
  // the current tab is laid out.
  std::vector<std::pair<QWidget*, int>> views = {{&limits, -1}, {&bans, -1}};
  for (int i = 0; i < tabs->count(); ++i) views.push_back({&server, i});
  for (auto [page, tab] : views) {
    if (tab >= 0) tabs->setCurrentIndex(tab);
    const std::string where = std::string(page->metaObject()->className()) + " " + std::to_string(tab);
    // Long pages scroll up and down, never sideways.
    EXPECT_LE(page->minimumSizeHint().width(), 580) << where;
    EXPECT_LE(page->minimumSizeHint().height(), 540) << where;
    for (QScrollArea* scroll : page->findChildren<QScrollArea*>()) {
      EXPECT_LE(scroll->widget()->minimumSizeHint().width(), 560) << where;
    }
    page->resize(580, 540);
    page->show();
    // Lets the layouts settle at the new size before the widths are compared.
    QCoreApplication::processEvents();
    for (QLabel* label : page->findChildren<QLabel*>()) {
      // Word-wrapped labels may be narrower than their one-line hint, so they are skipped.
      if (!label->isVisible() || label->wordWrap()) continue;
      EXPECT_GE(label->width(), label->minimumSizeHint().width()) << where << " " << label->text().toStdString();
    }
    for (QAbstractButton* button : page->findChildren<QAbstractButton*>()) {
      if (!button->isVisible()) continue;
      EXPECT_GE(button->width(), button->minimumSizeHint().width()) << where << " " << button->text().toStdString();
    }
    page->hide();
  }
}

TEST(SettingsPages, TransportsPageWithoutTransports) {
  TSettingsFakeHost host;
  TframeTransp page(host);
  page.show();
  // An empty list leaves the selector empty. ApplyChanges then returns false and sends no request.
  emit host.client.ExtensionList(kExtKindTransport, QByteArray());
  EXPECT_EQ(Find<QComboBox>(page, "comboTransport")->count(), 0);
  EXPECT_FALSE(page.ChangedFields().has_value());
  EXPECT_FALSE(page.ApplyChanges());
  EXPECT_TRUE(host.requests.isEmpty());
}

}  // namespace
}  // namespace korvel::adm
