// Every page of the console at the smallest window size and on a full-HD
// screen: a numeric box is wide enough to show the largest value it can
// hold, no caption of a button, check box, tab or label is cut off, and no
// page needs a horizontal scroll bar at the smallest size. Each view is put
// on screen the way an administrator reaches it, with the users panel open
// and a transport listed, so the crowded states are the ones measured.
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyleOptionFrame>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "console/core/u_adm_settings.h"
#include "console/f_bans.h"
#include "console/f_limits.h"
#include "console/f_main.h"
#include "console/f_server.h"
#include "console/f_user_panel.h"
#include "console/f_users.h"
#include "console/u_lang.h"
#include "console/u_tarvo_proto.h"
#include "core/u_tarvo_utils.h"
#include "tests/console/console_test_util.h"

namespace korvel::adm {
namespace {

// Port boxes hold at most 65535; every other numeric box a 32-bit limit.
const std::set<QString> kPortBoxes = {
    "editPort",        "editProxyPort",       "editPortMain",        "editPortMainOpt1", "editPortMainOpt2",
    "editPortMainSSL", "editPortMainOpt1SSL", "editPortMainOpt2SSL", "editPortAdmin",    "editFTProxyPort",
    "editTranspProxyPort", "editPortWeb",      "editPortWebSSL"};

QString MaxValueText(const QLineEdit* edit) {
  return kPortBoxes.count(edit->objectName()) ? QStringLiteral("65535") : QStringLiteral("4294967295");
}

// The width a line edit leaves for its text, measured as it paints: the
// style's contents rectangle less the text margins, the two pixels it keeps
// free on each side and one for the cursor.
int TextRoom(const QLineEdit* edit) {
  QStyleOptionFrame opt;
  opt.initFrom(edit);
  opt.lineWidth = edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
  opt.midLineWidth = 0;
  opt.state |= QStyle::State_Sunken;
  const QRect r = edit->style()->subElementRect(QStyle::SE_LineEditContents, &opt, edit);
  const QMargins tm = edit->textMargins();
  return r.width() - tm.left() - tm.right() - 2 * 2 - 1;
}

bool IsNumeric(const QLineEdit* edit) { return edit->validator() != nullptr && !edit->isReadOnly(); }

QString Name(const QObject* o) {
  return o->objectName().isEmpty() ? QString::fromLatin1(o->metaObject()->className()) : o->objectName();
}

// What one view breaks, one line per cut control.
struct TFit {
  std::vector<std::string> problems;
  int numeric_boxes = 0;
};

TFit Measure(QWidget& window) {
  TFit fit;
  const auto bad = [&fit](const QObject* o, const QString& what) {
    fit.problems.push_back((Name(o) + QStringLiteral(": ") + what).toStdString());
  };
  for (QLineEdit* e : window.findChildren<QLineEdit*>()) {
    if (!e->isVisible() || !IsNumeric(e)) continue;
    ++fit.numeric_boxes;
    const int need = e->fontMetrics().horizontalAdvance(MaxValueText(e));
    if (TextRoom(e) < need) bad(e, QStringLiteral("room %1 < %2 for %3").arg(TextRoom(e)).arg(need).arg(MaxValueText(e)));
  }
  for (QAbstractButton* b : window.findChildren<QAbstractButton*>()) {
    if (!b->isVisible() || b->text().isEmpty()) continue;
    if (b->width() < b->sizeHint().width()) {
      bad(b, QStringLiteral("'%1' %2 < %3").arg(b->text()).arg(b->width()).arg(b->sizeHint().width()));
    }
  }
  for (QLabel* l : window.findChildren<QLabel*>()) {
    if (!l->isVisible() || l->wordWrap() || l->text().isEmpty()) continue;
    if (l->width() < l->sizeHint().width()) {
      bad(l, QStringLiteral("'%1' %2 < %3").arg(l->text()).arg(l->width()).arg(l->sizeHint().width()));
    }
  }
  for (QComboBox* c : window.findChildren<QComboBox*>()) {
    if (!c->isVisible() || c->isEditable()) continue;
    if (c->width() < c->sizeHint().width()) bad(c, QStringLiteral("%1 < %2").arg(c->width()).arg(c->sizeHint().width()));
  }
  for (QTabBar* t : window.findChildren<QTabBar*>()) {
    if (!t->isVisible()) continue;
    if (t->width() < t->sizeHint().width()) bad(t, QStringLiteral("%1 < %2").arg(t->width()).arg(t->sizeHint().width()));
  }
  return fit;
}

// Scroll areas (not lists) that need a horizontal bar: the page does not fit.
std::vector<std::string> WideScrollAreas(QWidget& window) {
  std::vector<std::string> out;
  for (QScrollArea* a : window.findChildren<QScrollArea*>()) {
    if (a->isVisible() && a->horizontalScrollBar()->isVisible()) out.push_back(Name(a->widget()).toStdString());
  }
  return out;
}

QByteArray OneTransport() {
  std::string e;
  AppendStld(e, 1, "Bridge to the Example network");
  AppendStld(e, 2, "bridges accounts of another network");
  AppendStld(e, 3, "Contacts of the other network appear in the users' lists");
  AppendStld(e, 4, "Second descriptive text of the transport");
  AppendStld(e, 5, DWordToBytes(12));
  AppendStld(e, 6, ByteToBytes(1));
  AppendStld(e, 7, ByteToBytes(1));
  AppendStld(e, 8, "alice\r\nbob\r\n");
  AppendStld(e, 160, ByteToBytes(4));
  AppendStld(e, 161, "proxy.local");
  AppendStld(e, 162, DWordToBytes(1080));
  const std::string list =
      DWordToBytes(1) + std::string(16, '\xAB') + DWordToBytes(static_cast<uint32_t>(e.size())) + e;
  return QByteArray(list.data(), static_cast<qsizetype>(list.size()));
}

TTarvoUser SomeUser() {
  TTarvoUser u;
  u.AccountName = TWideStr::FromUtf8("margaret.hamilton-smith");
  u.SecureEmail = TWideStr::FromUtf8("margaret.hamilton-smith@example.com");
  u.FirstName = TWideStr::FromUtf8("Margaret");
  u.LastName = TWideStr::FromUtf8("Hamilton-Smith");
  u.LoginCount = 4294967295u;
  return u;
}

class ConsoleFit : public ::testing::TestWithParam<QSize> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadLanguage(QStringLiteral(KORVEL_BIN_DIR "/Langs/English.tvn")));
    window_ = std::make_unique<TfrmMain>(TAdmSettings{}, std::string());
    window_->resize(GetParam());
    window_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    ASSERT_EQ(window_->size(), GetParam());
    // As after parameters arrived: the server pages take clicks, the status
    // bar shows the counts, a transport is listed and an account shown.
    for (QWidget* page : std::initializer_list<QWidget*>{Page<TframeUsers>(), Page<TframeServer>(),
                                                         Page<TframeLimits>(), Page<TframeBans>()}) {
      page->setEnabled(true);
    }
    emit window_->Client().UsersCount(4294967295u, 4294967295u);
    emit window_->Client().ExtensionList(kExtKindTransport, OneTransport());
    TframeUserPanel* panel = Page<TframeUsers>()->UserPanel();
    panel->ShowUser(SomeUser());
    panel->show();
  }
  void TearDown() override { window_.reset(); }

  template <typename T>
  T* Page() const {
    T* p = window_->findChild<T*>();
    EXPECT_NE(p, nullptr);
    return p;
  }
  void Click(const char* name) {
    QAbstractButton* b = nullptr;
    for (QAbstractButton* c : window_->findChildren<QAbstractButton*>(QString::fromLatin1(name))) {
      if (c->isVisible()) b = c;
    }
    ASSERT_NE(b, nullptr) << name;
    ASSERT_TRUE(b->isEnabled()) << name;
    b->click();
  }
  void Users(const char* action) {
    window_->SetPage(kPageUsers);
    for (QAbstractButton* b : window_->findChildren<QAbstractButton*>(QStringLiteral("btnBack"))) {
      if (b->isVisible()) b->click();
    }
    if (action != nullptr) Click(action);
  }
  void ServerTab(int index) {
    window_->SetPage(kPageServer);
    window_->findChild<QTabWidget*>(QStringLiteral("tabsServer"))->setCurrentIndex(index);
  }

  std::unique_ptr<TfrmMain> window_;
};

struct TView {
  const char* name;
  std::function<void()> show;
  int numeric_boxes;  // at least this many are measured
};

TEST_P(ConsoleFit, EveryPageShowsWholeValuesAndCaptions) {
  TfrmMain& w = *window_;
  const std::vector<TView> views = {
      {"users: actions", [this] { Users(nullptr); }, 0},
      {"users: new user", [this] { Users("btnActNewUser"); }, 0},
      {"users: new user, directory import",
       [this] {
         Users("btnActNewUser");
         Click("btnDirectory");
       },
       0},
      {"users: edit user", [this] { Users("btnActEditUser"); }, 0},
      {"users: system message", [this] { Users("btnActSendMsg"); }, 0},
      {"users: lists", [this] { Users("btnActLists"); }, 0},
      {"users: general list", [this] { Users("btnActGenCL"); }, 0},
      {"server: database", [this] { ServerTab(0); }, 0},
      {"server: main", [this] { ServerTab(1); }, 9},
      {"server: admin", [this] { ServerTab(2); }, 2},
      {"server: file transfer", [this] { ServerTab(3); }, 1},
      {"server: transports", [this] { ServerTab(4); }, 1},
      {"limits", [&w] { w.SetPage(kPageLimits); }, 21},
      {"ban list: single address",
       [this, &w] {
         w.SetPage(kPageBans);
         Click("btnBanAdd");
       },
       0},
      {"ban list: range",
       [this, &w] {
         w.SetPage(kPageBans);
         Click("radioBanRange");
       },
       0},
      {"connection", [&w] { w.SetPage(kPageConnection); }, 2},
      {"options", [&w] { w.SetPage(kPageOptions); }, 0},
      {"about", [&w] { w.SetPage(kPageAbout); }, 0},
  };
  const bool smallest = GetParam() == QSize(800, 650);
  auto* menu = window_->findChild<QListWidget*>(QStringLiteral("pageMenu"));
  ASSERT_NE(menu, nullptr);
  for (const TView& view : views) {
    SCOPED_TRACE(view.name);
    ASSERT_NO_FATAL_FAILURE(view.show());
    // Layouts settle over a few passes of the event loop (scroll areas
    // and wrapping rows ask again for their heights).
    test::Pump(50);
    const TFit fit = Measure(*window_);
    for (const std::string& p : fit.problems) ADD_FAILURE() << p;
    EXPECT_GE(fit.numeric_boxes, view.numeric_boxes);
    if (smallest) {
      for (const std::string& w : WideScrollAreas(*window_)) ADD_FAILURE() << "scrolls sideways: " << w;
    }
    for (int i = 0; i < menu->count(); ++i) {
      if (i == kPageSpacer) continue;
      EXPECT_TRUE(menu->viewport()->rect().contains(menu->visualItemRect(menu->item(i))))
          << menu->item(i)->text().toStdString();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConsoleFit, ::testing::Values(QSize(800, 650), QSize(1920, 1080)),
                         [](const ::testing::TestParamInfo<QSize>& info) {
                           return std::to_string(info.param.width()) + "x" + std::to_string(info.param.height());
                         });

}  // namespace
}  // namespace korvel::adm
