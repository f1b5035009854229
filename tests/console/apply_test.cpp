// TStateHolder: every kind of editable control, changed and changed back.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "console/u_apply.h"

namespace korvel::adm {
namespace {

// One control of each tracked kind, all children of root, so the snapshot of root finds them and
// root deletes them. Members are created in declaration order, so root exists before each control
// is given it as parent. The untracked edit carries kNoTrackProperty and must be ignored.
struct TControls {
  QWidget root;
  QLineEdit* edit = new QLineEdit(QStringLiteral("a"), &root);
  QCheckBox* check = new QCheckBox(&root);
  QPlainTextEdit* text = new QPlainTextEdit(QStringLiteral("one\ntwo"), &root);
  QComboBox* fixed = new QComboBox(&root);
  QComboBox* editable = new QComboBox(&root);
  QListWidget* list = new QListWidget(&root);
  QTreeWidget* tree = new QTreeWidget(&root);
  QLineEdit* untracked = new QLineEdit(&root);

  // Each control gets a known, non-empty start so a change and its undo differ from each other.
  // The combo is made editable before its edit text is set, and the tree's group has one child so
  // the cases can reach child(0) and add a child at index 1.
  TControls() {
    fixed->addItems({QStringLiteral("x"), QStringLiteral("y")});
    editable->setEditable(true);
    editable->setEditText(QStringLiteral("host"));
    list->addItems({QStringLiteral("1.2.3.4"), QStringLiteral("5.6.7.8")});
    auto* group = new QTreeWidgetItem(tree, {QStringLiteral("group")});
    new QTreeWidgetItem(group, {QStringLiteral("contact")});
    untracked->setProperty(kNoTrackProperty, true);
  }
};

// Each case checks three states: no difference right after the snapshot, one after the change, and
// none after the undo. This shows the holder compares current values with the recorded ones rather
// than counting edits.
TEST(StateHolder, EachControlChangeIsSeenAndUndone) {
  struct TCase {
    const char* name;
    std::function<void(TControls&)> change;
    std::function<void(TControls&)> undo;
  };
  // Each undo restores the exact start. "list count" adds a third item and takes back index 2,
  // while "tree order" adds a second child and takes back index 1. Both delete the taken item,
  // which take hands back to the caller.
  const TCase cases[] = {
      {"line edit", [](TControls& c) { c.edit->setText("b"); }, [](TControls& c) { c.edit->setText("a"); }},
      {"check box", [](TControls& c) { c.check->setChecked(true); }, [](TControls& c) { c.check->setChecked(false); }},
      {"plain text", [](TControls& c) { c.text->setPlainText("one"); },
       [](TControls& c) { c.text->setPlainText("one\ntwo"); }},
      {"combo index", [](TControls& c) { c.fixed->setCurrentIndex(1); },
       [](TControls& c) { c.fixed->setCurrentIndex(0); }},
      {"combo text", [](TControls& c) { c.editable->setEditText("other"); },
       [](TControls& c) { c.editable->setEditText("host"); }},
      {"list item", [](TControls& c) { c.list->item(1)->setText("9.9.9.9"); },
       [](TControls& c) { c.list->item(1)->setText("5.6.7.8"); }},
      {"list count", [](TControls& c) { c.list->addItem("x"); }, [](TControls& c) { delete c.list->takeItem(2); }},
      {"tree child", [](TControls& c) { c.tree->topLevelItem(0)->child(0)->setText(0, "renamed"); },
       [](TControls& c) { c.tree->topLevelItem(0)->child(0)->setText(0, "contact"); }},
      {"tree order", [](TControls& c) { new QTreeWidgetItem(c.tree->topLevelItem(0), {QStringLiteral("second")}); },
       [](TControls& c) { delete c.tree->topLevelItem(0)->takeChild(1); }},
  };
  // Fresh controls and a fresh holder per case keep one case's leftovers out of the next.
  for (const TCase& c : cases) {
    TControls controls;
    TStateHolder holder;
    holder.Snapshot({&controls.root});
    EXPECT_FALSE(holder.Differs()) << c.name;
    c.change(controls);
    EXPECT_TRUE(holder.Differs()) << c.name;
    c.undo(controls);
    EXPECT_FALSE(holder.Differs()) << c.name;
  }
}

// A widget marked as untracked and a widget outside the snapshot's roots change nothing.
TEST(StateHolder, UntrackedControlsAndOtherRootsDoNotCount) {
  TControls controls;
  QLineEdit outside;
  TStateHolder holder;
  holder.Snapshot({&controls.root});
  controls.untracked->setText("search text");
  outside.setText("elsewhere");
  EXPECT_FALSE(holder.Differs());
  controls.edit->setText("changed");
  EXPECT_TRUE(holder.Differs());
  // A second snapshot takes the current values as the new start, so "changed" no longer differs.
  holder.Snapshot({&controls.root});
  EXPECT_FALSE(holder.Differs());
}

// The callback given to Snapshot runs on edits of recorded controls only, and Clear stops it.
TEST(StateHolder, EditsOfRecordedControlsAreReported) {
  TControls controls;
  TStateHolder holder;
  int calls = 0;
  holder.Snapshot({&controls.root}, [&calls] { ++calls; });
  controls.untracked->setText("not watched");
  EXPECT_EQ(calls, 0);
  struct TCase {
    const char* name;
    std::function<void(TControls&)> change;
  };
  const TCase cases[] = {
      {"line edit", [](TControls& c) { c.edit->setText("b"); }},
      {"check box", [](TControls& c) { c.check->setChecked(true); }},
      {"plain text", [](TControls& c) { c.text->setPlainText("x"); }},
      {"combo", [](TControls& c) { c.fixed->setCurrentIndex(1); }},
      {"list", [](TControls& c) { c.list->addItem("x"); }},
      {"tree", [](TControls& c) { c.tree->topLevelItem(0)->setText(0, "g2"); }},
  };
  for (const TCase& c : cases) {
    // One change may report more than once, so only growth of the count is checked.
    const int before = calls;
    c.change(controls);
    EXPECT_GT(calls, before) << c.name;
  }
  holder.Clear();
  const int before = calls;
  controls.edit->setText("after clear");
  EXPECT_EQ(calls, before);
}

TEST(StateHolder, ControlRemovedAfterTheSnapshotDiffers) {
  TControls controls;
  TStateHolder holder;
  holder.Snapshot({&controls.root});
  delete controls.check;
  EXPECT_TRUE(holder.Differs());
}

// The calls end on index 1, not the index shown at the snapshot, yet only the text edit counts as
// a difference.
TEST(StateHolder, ShowingAnotherTabIsNoChange) {
  // Switching tabs raises the shown page, which reorders the children.
  QTabWidget tabs;
  auto* first = new QLineEdit("7023");
  auto* second = new QLineEdit("/var/lib/korvel");
  tabs.addTab(first, "main");
  tabs.addTab(second, "database");
  TStateHolder holder;
  holder.Snapshot({&tabs});
  tabs.setCurrentIndex(1);
  tabs.setCurrentIndex(0);
  tabs.setCurrentIndex(1);
  EXPECT_FALSE(holder.Differs());
  second->setText("/srv/korvel");
  EXPECT_TRUE(holder.Differs());
}

}  // namespace
}  // namespace korvel::adm
