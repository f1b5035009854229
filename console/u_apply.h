// Change tracking for the Apply button: a snapshot of every editable control
// under some root widgets, and whether any of them differs from it now.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <QString>
#include <QWidget>

namespace korvel::adm {

// A control with this dynamic property set (to true) is not tracked, e.g. a
// search box that is no setting.
inline constexpr char kNoTrackProperty[] = "krvNoTrack";

// Names a control that is no setting (for the tests) and keeps it out of the
// tracking.
template <typename T>
T* Untracked(T* w, const char* name) {
  w->setObjectName(name);
  w->setProperty(kNoTrackProperty, true);
  return w;
}

class TStateHolder {
 public:
  // Records the current value of every tracked control under the roots.
  // With on_change given, every edit of a recorded control calls it, so the
  // owner can re-evaluate Differs() without the pages telling it.
  void Snapshot(const QList<QWidget*>& roots, std::function<void()> on_change = {});
  // Some tracked control differs from its recorded value, or controls came or
  // went since the snapshot.
  bool Differs() const;
  void Clear() {
    entries_.clear();
    watch_.reset();
  }

 private:
  struct TEntry {
    QPointer<QWidget> widget;
    QString value;
  };
  static void Collect(QWidget* root, QList<TEntry>& out);
  static bool Tracked(const QWidget* w);
  // The value of a control as text; false when it is no editable control.
  static bool ValueOf(const QWidget* w, QString& out);

  static void Watch(QWidget* w, QObject* context, const std::function<void()>& on_change);

  QList<QPointer<QWidget>> roots_;
  QList<TEntry> entries_;
  std::unique_ptr<QObject> watch_;  // owns the change connections of the last snapshot
};

}  // namespace korvel::adm
