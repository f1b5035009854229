/*
 * Builds the server-limits page from a fixed table of groups and rows. Each row becomes a caption
 * label, a line edit and a label with its marks. The edit is registered with fields_ as a number
 * or a text field under the row's wtld, and the label and edit are registered with captions_ under
 * the row's text id and fallback text. The group boxes sit in a flow layout above two legend
 * lines, and the whole page is inside a scroll area. Texts() runs last, once every caption has
 * been registered.
 */
#include "console/f_limits.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>

#include "console/u_flow_layout.h"
#include "console/u_lang.h"

namespace korvel::adm {

namespace {

// Length cap passed to fields_ for the character-list rows, the ones with is_text set; number rows
// get no cap here.
constexpr int kMaxCharsLen = 1024;

// One limit: wtld is the key its edit is registered under in fields_, text_id and text are the
// caption's language id and fallback, and is_text picks a text field over a number field.
struct TLimitRow {
  uint32_t wtld;
  int text_id;
  const char* text;
  const char* marks;  // "*" UTF-8 bytes, "!" after a restart
  bool is_text;
};

struct TLimitGroup {
  int text_id;
  const char* text;
  std::vector<TLimitRow> rows;
};

// Function-local static, so the table is built once, on the first call, and later calls return the
// same vector.
const std::vector<TLimitGroup>& LimitGroups() {
  static const std::vector<TLimitGroup> groups = {
      {730, "Accounts and contact lists",
       {{10, 731, "Maximum clients", "", false},
        {15, 732, "Maximum account name length", "*!", false},
        {16, 733, "Maximum groups", "", false},
        {17, 734, "Maximum group name length", "*", false},
        {18, 735, "Maximum contacts", "", false},
        {19, 736, "Maximum contact name length", "*", false},
        {60, 737, "Maximum notes", "", false},
        {61, 738, "Maximum note name length", "*", false},
        {62, 739, "Maximum note text length", "*", false},
        {20, 740, "Maximum authorisation reason length", "*", false},
        {59, 741, "Maximum transports per account", "", false}}},
      {742, "Presence, messages and details",
       {{21, 743, "Maximum status name length", "*", false},
        {22, 744, "Maximum status picture description length", "*", false},
        {23, 745, "Maximum client name length", "*", false},
        {24, 746, "Maximum capabilities", "", false},
        {25, 747, "Maximum message data length", "", false},
        {26, 748, "Maximum details field length", "*", false},
        {27, 749, "Maximum about field length", "*", false},
        {28, 750, "Maximum avatar file size", "", false}}},
      {751, "Registration",
       {{32, 752, "Allowed registration characters", "", true},
        {33, 753, "Characters not allowed first", "", true},
        {34, 754, "Characters not allowed last", "", true},
        {35, 755, "Minimum account name length at registration", "", false}}},
      {756, "Connections and file proxy",
       {{13, 757, "Authentication time-out (seconds)", "", false},
        {14, 758, "Ping-pong interval (seconds)", "", false},
        {50, 759, "File proxy traffic limit", "", false},
        {52, 760, "File proxy maximum clients", "", false}}},
  };
  return groups;
}

}  // namespace

TframeLimits::TframeLimits(TConsoleHost& host, QWidget* parent) : TSetPage(host, parent) {
  auto* content = new QWidget;
  // The groups stand side by side as far as the page is wide and wrap
  // below each other on a narrow one.
  auto* groups = new TFlowLayout;
  for (const TLimitGroup& g : LimitGroups()) {
    auto* box = new QGroupBox(content);
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* form = new QFormLayout(box);
    captions_.Group(box, g.text_id, g.text);
    for (const TLimitRow& r : g.rows) {
      auto* label = new QLabel(box);
      auto* edit = new QLineEdit(box);
      // The object name comes from the wtld, so wtld 10 gives "editLimit10" and each edit can be
      // found by name.
      edit->setObjectName(QString("editLimit%1").arg(r.wtld));
      auto* row = new QHBoxLayout;
      row->addWidget(edit, 1);
      auto* marks = new QLabel(QString::fromLatin1(r.marks), box);
      // Wide enough for the longest mark string plus 4 pixels, so the edits in a group line up
      // whether a row has no mark, "*" or "*!".
      marks->setMinimumWidth(marks->fontMetrics().horizontalAdvance("*!") + 4);
      row->addWidget(marks);
      if (r.is_text) {
        // Character lists are long: the box gets the group's whole width.
        form->addRow(label);
        form->addRow(row);
      } else {
        form->addRow(label, row);
      }
      if (r.is_text) {
        fields_.Text(r.wtld, edit, kMaxCharsLen);
      } else {
        fields_.Number(r.wtld, edit);
      }
      captions_.Label(label, r.text_id, r.text);
      // The hint reuses the caption, so a translated label and its tooltip change together.
      captions_.Hint(edit, r.text_id, r.text);
    }
    groups->addWidget(box);
  }
  auto* legend1 = new QLabel(content);
  auto* legend2 = new QLabel(content);
  legend1->setWordWrap(true);
  legend2->setWordWrap(true);
  captions_.Text(legend1, 75, "* - the limit counts bytes of UTF-8 text");
  captions_.Text(legend2, 106, "! - the change takes effect after the service restarts");

  auto* column = new QVBoxLayout(content);
  column->addLayout(groups);
  column->addWidget(legend1);
  column->addWidget(legend2);
  column->addStretch();
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(content);
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->addWidget(scroll);
  // Fills the captions in the loaded language; rows only register their ids and fallbacks above.
  Texts();
}

}  // namespace korvel::adm
