// The options page: autostart, connect after run, reconnect, minimise to
// tray and the language.
#pragma once

#include <QString>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;

namespace korvel::adm {

class TAdmSettings;

// The XDG autostart entry that runs the console hidden at log-in:
// $XDG_CONFIG_HOME (else ~/.config) + "/autostart/KorvelAdm.desktop".
QString AutostartPath();
bool AutostartEnabled();
// Writes the entry for program (its full path) or removes it.
bool SetAutostart(bool on, const QString& program);

class TframeOptions : public QWidget {
  Q_OBJECT

 public:
  TframeOptions(TAdmSettings& settings, QWidget* parent = nullptr);

  // Check boxes from the settings and the autostart entry, languages listed.
  void FromSettings();
  void Texts();

 signals:
  // Another language was loaded: every text is to be applied again.
  void LanguageChanged();

 private:
  void ChooseLanguage(int index);

  TAdmSettings& settings_;
  QGroupBox* group_;
  QCheckBox* autostart_;
  QCheckBox* con_start_;
  QCheckBox* reconnect_;
  QCheckBox* min_tray_;
  QLabel* lang_label_;
  QComboBox* lang_;
  bool filling_ = false;
};

}  // namespace korvel::adm
