// The options page. Each box takes effect at once; the settings file keeps
// them at exit, the autostart entry is written when the box changes.
#include "console/f_options.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QSaveFile>
#include <QVBoxLayout>

#include "console/core/u_adm_settings.h"
#include "console/u_lang.h"
#include "core/u_program_dir.h"

namespace korvel::adm {

// A relative XDG_CONFIG_HOME is treated like an unset one. For example, with it unset and the home
// directory /home/u, the path is /home/u/.config/autostart/KorvelAdm.desktop.
QString AutostartPath() {
  QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
  return base + QStringLiteral("/autostart/KorvelAdm.desktop");
}

// The entry counts as enabled if the file exists; its content is not read.
bool AutostartEnabled() { return QFile::exists(AutostartPath()); }

bool SetAutostart(bool on, const QString& program) {
  const QString path = AutostartPath();
  // Turning autostart off succeeds at once when the file is already absent; otherwise the result
  // is that of removing it.
  if (!on) return !QFile::exists(path) || QFile::remove(path);
  // The autostart directory may not exist yet.
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
  QString quoted = program;
  // Backslashes are doubled before quotes are escaped, so the backslash added before a quote is
  // not doubled again: a path C:\a"b becomes C:\\a\"b inside the quoted Exec value.
  quoted.replace(QLatin1String("\\"), QLatin1String("\\\\")).replace(QLatin1String("\""), QLatin1String("\\\""));
  const QString text = QStringLiteral(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=KorvelAdm\n"
                           "Exec=\"%1\" /hide\n"
                           "Terminal=false\n")
                           .arg(quoted);
  // QSaveFile writes to a temporary file and replaces the entry only on commit, so a failed write
  // leaves any old entry in place; commit's result is returned.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(text.toUtf8());
  return file.commit();
}

TframeOptions::TframeOptions(TAdmSettings& settings, QWidget* parent) : QWidget(parent), settings_(settings) {
  group_ = new QGroupBox(this);
  autostart_ = new QCheckBox(group_);
  autostart_->setObjectName(QStringLiteral("chkAutostart"));
  con_start_ = new QCheckBox(group_);
  con_start_->setObjectName(QStringLiteral("chkConStart"));
  reconnect_ = new QCheckBox(group_);
  reconnect_->setObjectName(QStringLiteral("chkReconnect"));
  min_tray_ = new QCheckBox(group_);
  min_tray_->setObjectName(QStringLiteral("chkMinTray"));
  lang_label_ = new QLabel(group_);
  lang_ = new QComboBox(group_);
  lang_->setObjectName(QStringLiteral("comboLanguage"));
  auto* form = new QFormLayout(group_);
  form->addRow(autostart_);
  form->addRow(con_start_);
  form->addRow(reconnect_);
  form->addRow(min_tray_);
  form->addRow(lang_label_, lang_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(group_);
  layout->addStretch(1);

  connect(autostart_, &QCheckBox::toggled, this, [this](bool on) {
    // filling_ marks changes made by code, which must not rewrite the entry.
    if (filling_) return;
    const QString program = QString::fromStdString(JoinPath(ProgramDir(), "KorvelAdm"));
    // On failure the box is set back to whether the entry exists. filling_ is set meanwhile so
    // this handler does not run again for that change.
    if (!SetAutostart(on, program)) {
      filling_ = true;
      autostart_->setChecked(AutostartEnabled());
      filling_ = false;
    }
  });
  // These boxes only change the in-memory settings object, at once.
  connect(con_start_, &QCheckBox::toggled, this, [this](bool on) { settings_.ConStart = on; });
  connect(reconnect_, &QCheckBox::toggled, this, [this](bool on) { settings_.Reconnect = on; });
  connect(min_tray_, &QCheckBox::toggled, this, [this](bool on) { settings_.MinTray = on; });
  // activated fires only when the user picks an entry, not on the setCurrentIndex calls in
  // FromSettings, so filling the list never loads a language.
  connect(lang_, &QComboBox::activated, this, &TframeOptions::ChooseLanguage);
  Texts();
}

void TframeOptions::FromSettings() {
  filling_ = true;
  autostart_->setChecked(AutostartEnabled());
  con_start_->setChecked(settings_.ConStart);
  reconnect_->setChecked(settings_.Reconnect);
  min_tray_->setChecked(settings_.MinTray);
  // The list is rebuilt on every call. The entry whose file matches CurLang becomes current; if
  // none matches, the first entry added stays current.
  lang_->clear();
  for (const TLangEntry& e : ListLanguages()) {
    lang_->addItem(e.display_name, e.file_name);
    if (e.file_name == QString::fromStdString(settings_.CurLang)) lang_->setCurrentIndex(lang_->count() - 1);
  }
  filling_ = false;
}

void TframeOptions::ChooseLanguage(int index) {
  const QString file = lang_->itemData(index).toString();
  // Entries without a file name, and the language already in use, are ignored.
  if (file.isEmpty() || file == QString::fromStdString(settings_.CurLang)) return;
  // If loading fails, CurLang keeps its old value and no signal is sent.
  if (!LoadLanguage(file)) return;
  settings_.CurLang = file.toStdString();
  emit LanguageChanged();
}

void TframeOptions::Texts() {
  group_->setTitle(Tr(3, "Options"));
  autostart_->setText(Tr(134, "Launch on system startup"));
  con_start_->setText(Tr(133, "Connect after run"));
  reconnect_->setText(Tr(141, "Reconnect when the connection is lost"));
  min_tray_->setText(Tr(135, "Minimize to tray"));
  lang_label_->setText(Tr(4, "Language") + QLatin1Char(':'));
}

}  // namespace korvel::adm
