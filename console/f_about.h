// The about page: the program's version and links to its folder and its
// language files.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace korvel::adm {

// A link as it is handed to the system: "http://" is put in front of one
// without "://" that is no "mailto:" link.
QString LinkTarget(const QString& link);

class TframeAbout : public QWidget {
  Q_OBJECT

 public:
  explicit TframeAbout(QWidget* parent = nullptr);
  void Texts();

 private:
  QLabel* title_;
  QLabel* version_;
  QLabel* program_label_;
  QLabel* program_dir_;
  QLabel* langs_label_;
  QLabel* langs_dir_;
};

}  // namespace korvel::adm
