// The about page: the program's version and two links.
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
  QLabel* site_;
  QLabel* mail_;
};

}  // namespace korvel::adm
