// Snapshot and comparison of the pages' editable controls. Each control's
// value becomes one text, so one comparison serves every kind.
#include "console/u_apply.h"

#include <QCheckBox>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QHash>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QTreeWidget>

namespace korvel::adm {

namespace {

constexpr QChar kSep(0x1F);  // unit separator: cannot come from a text box

// Appends one tree item and, recursively, its children as one parenthesised group: each column's
// text followed by the separator, then the first column's check state as a number. A change in
// text, check state, nesting or order therefore changes the result.
void TreeItemText(const QTreeWidgetItem* item, QString& out) {
  out += QLatin1Char('(');
  for (int c = 0; c < item->columnCount(); ++c) {
    out += item->text(c);
    out += kSep;
  }
  out += QString::number(static_cast<int>(item->checkState(0)));
  for (int i = 0; i < item->childCount(); ++i) TreeItemText(item->child(i), out);
  out += QLatin1Char(')');
}

}  // namespace

// A control is tracked unless its no-track property is true; a widget without the property reads
// as false and is tracked.
bool TStateHolder::Tracked(const QWidget* w) { return !w->property(kNoTrackProperty).toBool(); }

bool TStateHolder::ValueOf(const QWidget* w, QString& out) {
  if (const auto* e = qobject_cast<const QLineEdit*>(w)) {
    // A read-only line edit yields no value, so it is never recorded or compared.
    if (e->isReadOnly()) return false;
    out = e->text();
  } else if (const auto* c = qobject_cast<const QCheckBox*>(w)) {
    out = QString::number(static_cast<int>(c->checkState()));
  } else if (const auto* r = qobject_cast<const QRadioButton*>(w)) {
    out = r->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
  } else if (const auto* p = qobject_cast<const QPlainTextEdit*>(w)) {
    if (p->isReadOnly()) return false;
    out = p->toPlainText();
  } else if (const auto* t = qobject_cast<const QTextEdit*>(w)) {
    if (t->isReadOnly()) return false;
    out = t->toPlainText();
  } else if (const auto* b = qobject_cast<const QComboBox*>(w)) {
    // An editable combo box is compared by its text and a fixed one by its index, so renaming
    // entries of a fixed list does not count as a change.
    out = b->isEditable() ? b->currentText() : QString::number(b->currentIndex());
  } else if (const auto* s = qobject_cast<const QAbstractSpinBox*>(w)) {
    out = s->text();
  } else if (const auto* l = qobject_cast<const QListWidget*>(w)) {
    // Only item texts count, each closed by the separator, so lists "a","b" and "ab" give
    // different texts.
    for (int i = 0; i < l->count(); ++i) {
      out += l->item(i)->text();
      out += kSep;
    }
  } else if (const auto* tw = qobject_cast<const QTreeWidget*>(w)) {
    for (int i = 0; i < tw->topLevelItemCount(); ++i) TreeItemText(tw->topLevelItem(i), out);
  } else {
    return false;
  }
  return true;
}

// Walks root and all its descendants in the order findChildren gives them, and keeps each tracked
// control that yields a value.
void TStateHolder::Collect(QWidget* root, QList<TEntry>& out) {
  if (root == nullptr) return;
  QList<QWidget*> all{root};
  all += root->findChildren<QWidget*>();
  for (QWidget* w : all) {
    QString value;
    if (!Tracked(w) || !ValueOf(w, value)) continue;
    // The line edit inside a combo box or spin box is the box's value.
    if (qobject_cast<QLineEdit*>(w) != nullptr &&
        (qobject_cast<QComboBox*>(w->parentWidget()) != nullptr ||
         qobject_cast<QAbstractSpinBox*>(w->parentWidget()) != nullptr)) {
      continue;
    }
    out.push_back({w, value});
  }
}

// Connects the control's own change signals to on_change with context as receiver, so deleting
// context drops all of them at once. A spin box is watched through its inner line edit.
void TStateHolder::Watch(QWidget* w, QObject* context, const std::function<void()>& on_change) {
  const auto call = [on_change] { on_change(); };
  if (auto* e = qobject_cast<QLineEdit*>(w)) {
    QObject::connect(e, &QLineEdit::textChanged, context, call);
  } else if (auto* c = qobject_cast<QAbstractButton*>(w)) {
    QObject::connect(c, &QAbstractButton::toggled, context, call);
  } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
    QObject::connect(p, &QPlainTextEdit::textChanged, context, call);
  } else if (auto* t = qobject_cast<QTextEdit*>(w)) {
    QObject::connect(t, &QTextEdit::textChanged, context, call);
  } else if (auto* b = qobject_cast<QComboBox*>(w)) {
    QObject::connect(b, &QComboBox::currentIndexChanged, context, call);
    QObject::connect(b, &QComboBox::editTextChanged, context, call);
  } else if (auto* s = qobject_cast<QAbstractSpinBox*>(w)) {
    if (auto* inner = s->findChild<QLineEdit*>()) QObject::connect(inner, &QLineEdit::textChanged, context, call);
  } else if (auto* v = qobject_cast<QAbstractItemView*>(w)) {
    if (QAbstractItemModel* m = v->model()) {
      QObject::connect(m, &QAbstractItemModel::dataChanged, context, call);
      QObject::connect(m, &QAbstractItemModel::rowsInserted, context, call);
      QObject::connect(m, &QAbstractItemModel::rowsRemoved, context, call);
      QObject::connect(m, &QAbstractItemModel::rowsMoved, context, call);
      QObject::connect(m, &QAbstractItemModel::modelReset, context, call);
      QObject::connect(m, &QAbstractItemModel::layoutChanged, context, call);
    }
  }
}

// Keeps the roots as guarded pointers, so a later Differs passes a deleted root to Collect as
// null, which skips it.
void TStateHolder::Snapshot(const QList<QWidget*>& roots, std::function<void()> on_change) {
  roots_.clear();
  for (QWidget* root : roots) roots_.push_back(root);
  entries_.clear();
  for (const QPointer<QWidget>& root : roots_) Collect(root, entries_);
  // A fresh context object replaces the old one, and deleting the old one drops the previous
  // snapshot's connections before the new ones are made.
  watch_ = std::make_unique<QObject>();
  if (!on_change) return;
  for (const TEntry& e : entries_) {
    if (e.widget) Watch(e.widget, watch_.get(), on_change);
  }
}

bool TStateHolder::Differs() const {
  QList<TEntry> now;
  for (const QPointer<QWidget>& root : roots_) Collect(root, now);
  // A control added or removed since the snapshot changes the count, and that counts as a
  // difference.
  if (now.size() != entries_.size()) return true;
  // By widget, not by position: showing another page of a stacked or tab
  // widget raises it, which reorders the children that Collect walks.
  QHash<const QWidget*, const QString*> recorded;
  for (const TEntry& e : entries_) recorded.insert(e.widget.data(), &e.value);
  for (const TEntry& e : now) {
    const auto it = recorded.constFind(e.widget.data());
    // A control that is not in the snapshot, such as one created in place of a deleted one, also
    // counts as a difference.
    if (it == recorded.constEnd() || **it != e.value) return true;
  }
  return false;
}

}  // namespace korvel::adm
