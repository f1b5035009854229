/*
 * Builds the database sub-page: two path boxes in one group, each bound as a text parameter capped
 * at kMaxPathLen characters. Their labels and tooltips are registered for Texts, which runs at the
 * end so they show from the start.
 */
#include "console/f_set_db.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace korvel::adm {

namespace {
// Length cap given to setMaxLength for both path boxes.
constexpr int kMaxPathLen = 2048;
}

TframeSetDb::TframeSetDb(TConsoleHost& host, QWidget* parent) : TSetPage(host, parent) {
  auto* group = new QGroupBox(this);
  auto* form = new QFormLayout(group);
  auto* base_label = new QLabel(group);
  auto* base = new QLineEdit(group);
  base->setObjectName("editBaseDir");
  auto* logs_label = new QLabel(group);
  auto* logs = new QLineEdit(group);
  logs->setObjectName("editLogsDir");
  form->addRow(base_label, base);
  form->addRow(logs_label, logs);
  auto* page = new QVBoxLayout(this);
  page->addWidget(group);
  page->addStretch();

  fields_.Text(1, base, kMaxPathLen);
  fields_.Text(37, logs, kMaxPathLen);
  captions_.Group(group, 601, "Database");
  captions_.Label(base_label, 602, "Database path");
  captions_.Label(logs_label, 603, "Log files path");
  captions_.Hint(base, 604, "Directory of the user database on the server");
  captions_.Hint(logs, 605, "Directory of the event log files on the server");
  Texts();
}

}  // namespace korvel::adm
