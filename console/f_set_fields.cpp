/*
 * Implements the two helpers the settings pages share: a list of caption setters and the binding
 * of edit and check boxes to server parameters. Each TCaptions call stores a closure holding the
 * widget, text id and fallback, and Apply runs them all, so a language change only needs another
 * Apply. TParamFields keeps one entry per bound box. Fill shows a received list and keeps it in
 * shown_; Collect turns the boxes into parameters to send; TakeResults updates shown_ from the
 * answers and shows again the fields that were sent. The filling_ flag keeps these programmatic
 * writes from being reported to the host as user edits.
 */
#include "console/f_set_fields.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>

#include "console/core/u_param_collect.h"
#include "console/u_apply.h"
#include "console/u_box_width.h"
#include "console/u_lang.h"

namespace korvel::adm {

void TCaptions::Label(QLabel* label, int id, const char* fallback) {
  // The closure holds raw widget pointers, so each widget must still exist whenever Apply runs.
  setters_.push_back([label, id, fallback] { label->setText(Tr(id, fallback) + ":"); });
}

void TCaptions::Text(QLabel* label, int id, const char* fallback) {
  setters_.push_back([label, id, fallback] { label->setText(Tr(id, fallback)); });
}

void TCaptions::Button(QAbstractButton* button, int id, const char* fallback) {
  setters_.push_back([button, id, fallback] { button->setText(Tr(id, fallback)); });
}

void TCaptions::Group(QGroupBox* box, int id, const char* fallback) {
  setters_.push_back([box, id, fallback] { box->setTitle(Tr(id, fallback)); });
}

void TCaptions::Hint(QWidget* widget, int id, const char* fallback) {
  setters_.push_back([widget, id, fallback] { widget->setToolTip(Tr(id, fallback)); });
}

void TCaptions::Apply() const {
  for (const auto& set : setters_) set();
}

void UntrackControls(QWidget* root) {
  // Marks root and every widget under it at this moment; widgets created under root later are not
  // marked.
  root->setProperty(kNoTrackProperty, true);
  for (QWidget* w : root->findChildren<QWidget*>()) w->setProperty(kNoTrackProperty, true);
}

void TParamFields::Number(uint32_t wtld, QLineEdit* edit) {
  // The validator accepts digits only, so signs, spaces and separators cannot be typed.
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), edit));
  FitNumberBox(edit, MaxBoxValue(wtld));
  // textEdited fires only on user edits, so the setText below does not loop back here; the
  // textChanged connection below still reports the change.
  QObject::connect(edit, &QLineEdit::textEdited, edit, [edit](const QString& text) {
    const QString normal = QString::fromStdString(NormalizeBoxNumber(text.toStdString()));
    if (normal != text) edit->setText(normal);
  });
  QObject::connect(edit, &QLineEdit::textChanged, edit, [this] { Changed(); });
  fields_.push_back({wtld, TKind::kNumber, edit, nullptr});
}

void TParamFields::Text(uint32_t wtld, QLineEdit* edit, int max_length) {
  edit->setMaxLength(max_length);
  QObject::connect(edit, &QLineEdit::textChanged, edit, [this] { Changed(); });
  fields_.push_back({wtld, TKind::kText, edit, nullptr});
}

void TParamFields::Flag(uint32_t wtld, QCheckBox* box) {
  QObject::connect(box, &QCheckBox::toggled, box, [this] { Changed(); });
  fields_.push_back({wtld, TKind::kFlag, nullptr, box});
}

void TParamFields::Changed() {
  // Silent while Fill or TakeResults write the boxes, so loading values never counts as an edit.
  if (!filling_) host_.ControlsChanged();
}

void TParamFields::Show(const TField& f, const admin::TParamList& values) {
  if (f.kind == TKind::kFlag) {
    f.box->setChecked(ReceivedFlag(values, f.wtld));
  } else {
    f.edit->setText(QString::fromStdString(ReceivedText(values, f.wtld)));
  }
}

void TParamFields::Fill(const admin::TParamList& received) {
  // Kept so TakeResults can bring it up to date from the answers and re-show boxes without the
  // caller passing the list again.
  shown_ = received;
  filling_ = true;
  for (const TField& f : fields_) Show(f, shown_);
  filling_ = false;
}

void TParamFields::Collect(const admin::TParamList& received, admin::TParamList& out) {
  for (const TField& f : fields_) {
    TCollected c;
    switch (f.kind) {
      case TKind::kNumber: c = CollectNumber(received, f.wtld, f.edit->text().toStdString()); break;
      case TKind::kText: c = CollectText(received, f.wtld, f.edit->text().toStdString()); break;
      case TKind::kFlag: c = CollectFlag(received, f.wtld, f.box->isChecked()); break;
    }
    // When the collect helper asks for a reset, the box is shown again from received, replacing
    // what was typed.
    if (c.reset) Show(f, received);
    if (c.send) SetParam(out, c.value);
  }
}

int TParamFields::TakeResults(const std::vector<admin::TParamResult>& results, const admin::TParamList& sent) {
  std::vector<uint32_t> mine;
  for (const TField& f : fields_) mine.push_back(f.wtld);
  // shown_ is passed to TakeParamResults together with this page's parameter numbers. Afterwards
  // only fields whose parameter appears in sent are shown again, so boxes that were not sent keep
  // what the user typed.
  const int refused = TakeParamResults(results, sent, mine, shown_);
  filling_ = true;
  for (const TField& f : fields_) {
    if (admin::FindParam(sent, f.wtld) != nullptr) Show(f, shown_);
  }
  filling_ = false;
  return refused;
}

}  // namespace korvel::adm
