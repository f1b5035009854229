/*
 * Builds the server page as a tab widget of five sub-pages and passes the parameter-page calls on
 * to four of them. The transports sub-page sits on the last tab but is kept out of pages_, so
 * Fill, Collect and TakeResults reach only the database, main, admin and file-transfer sub-pages.
 * TakeResults adds up their refusal counts. On each tab switch the page resets its show-Apply
 * property, tells the host the controls changed and emits SubPageChanged, so the window can show
 * or hide its Apply bar. Texts renames the tabs by index, which must follow the addTab order.
 */
#include "console/f_server.h"

#include <QTabWidget>
#include <QVBoxLayout>

#include "console/f_main.h"
#include "console/f_set_admin.h"
#include "console/f_set_db.h"
#include "console/f_set_ft.h"
#include "console/f_set_main.h"
#include "console/f_transp.h"
#include "console/u_lang.h"

namespace korvel::adm {

TframeServer::TframeServer(TConsoleHost& host, QWidget* parent) : QWidget(parent), host_(host) {
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("tabsServer");
  db_ = new TframeSetDb(host_, tabs_);
  main_ = new TframeSetMain(host_, tabs_);
  admin_ = new TframeSetAdmin(host_, tabs_);
  ft_ = new TframeSetFt(host_, tabs_);
  transp_ = new TframeTransp(host_, tabs_);
  tabs_->addTab(db_, QString());
  tabs_->addTab(main_, QString());
  tabs_->addTab(admin_, QString());
  tabs_->addTab(ft_, QString());
  tabs_->addTab(transp_, QString());
  // Only these four take part in the common Apply; transp_ is left out, so Fill and Collect never
  // touch it.
  pages_ = {db_, main_, admin_, ft_};
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(tabs_);
  connect(tabs_, &QTabWidget::currentChanged, this, [this] {
    // The transports sub-page applies on its own: the window's Apply bar
    // belongs to the parameter sub-pages.
    setProperty(kShowApplyProperty, SettingsSubPageOpen());
    host_.ControlsChanged();
    emit SubPageChanged();
  });
  // Set here because the lambda above only runs on later tab switches. The first tab is a
  // parameter sub-page, so the bar starts shown.
  setProperty(kShowApplyProperty, true);
  Texts();
}

// True for every tab except the transports one.
bool TframeServer::SettingsSubPageOpen() const { return tabs_->currentWidget() != transp_; }

void TframeServer::Fill(const admin::TParamList& received) {
  for (TParamPage* p : pages_) p->Fill(received);
}

void TframeServer::Collect(const admin::TParamList& received, admin::TParamList& out) {
  for (TParamPage* p : pages_) p->Collect(received, out);
}

int TframeServer::TakeResults(const std::vector<admin::TParamResult>& results, const admin::TParamList& sent) {
  int refused = 0;
  // Sums the refusals of every sub-page. For example, 1 refused on the database page and 2 on the
  // main page gives 3.
  for (TParamPage* p : pages_) refused += p->TakeResults(results, sent);
  return refused;
}

void TframeServer::Texts() {
  // Tab indices 0 to 4 follow the addTab order in the constructor, so the two must be reordered
  // together.
  tabs_->setTabText(0, Tr(606, "Database"));
  tabs_->setTabText(1, Tr(607, "Main server"));
  tabs_->setTabText(2, Tr(608, "Admin server"));
  tabs_->setTabText(3, Tr(609, "File transfer"));
  tabs_->setTabText(4, Tr(610, "Transports"));
  for (TParamPage* p : pages_) p->Texts();
  transp_->Texts();
}

}  // namespace korvel::adm
