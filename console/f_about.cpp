// The about page. Links open with the desktop's default handler.
#include "console/f_about.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFormLayout>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

#include "console/u_lang.h"
#include "core/u_tarvo_const.h"

namespace korvel::adm {

namespace {

// A link to a folder of the installation, shown as its path.
QLabel* FolderLink(const QString& path, QWidget* parent) {
  // The href is a file URL, and the shown text uses native separators. Both are HTML-escaped
  // because the label renders rich text.
  auto* label = new QLabel(parent);
  const QString link = QUrl::fromLocalFile(path).toString();
  label->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                     .arg(link.toHtmlEscaped(), QDir::toNativeSeparators(path).toHtmlEscaped()));
  label->setTextFormat(Qt::RichText);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  QObject::connect(label, &QLabel::linkActivated, label,
                   [](const QString& l) { QDesktopServices::openUrl(QUrl(LinkTarget(l))); });
  return label;
}

}  // namespace

QString LinkTarget(const QString& link) {
  if (link.contains(QLatin1String("://")) || link.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive)) {
    return link;
  }
  return QStringLiteral("http://") + link;
}

// The labels are created empty, and the Texts() call at the end fills them, so calling Texts()
// later is enough after a language change.
TframeAbout::TframeAbout(QWidget* parent) : QWidget(parent) {
  title_ = new QLabel(this);
  QFont f = title_->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.4);
  title_->setFont(f);
  version_ = new QLabel(this);
  version_->setObjectName(QStringLiteral("labelVersion"));
  // What the installation itself offers: the program's folder (its
  // settings file KorvelAdm.ini) and the language files a translator edits.
  const QString program_dir = QCoreApplication::applicationDirPath();
  program_label_ = new QLabel(this);
  program_dir_ = FolderLink(program_dir, this);
  program_dir_->setObjectName(QStringLiteral("lnkProgramDir"));
  langs_label_ = new QLabel(this);
  // The language folder is "Langs" inside the program folder.
  langs_dir_ = FolderLink(QDir(program_dir).filePath(QStringLiteral("Langs")), this);
  langs_dir_->setObjectName(QStringLiteral("lnkLangsDir"));
  auto* links = new QFormLayout;
  links->addRow(program_label_, program_dir_);
  links->addRow(langs_label_, langs_dir_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title_);
  layout->addWidget(version_);
  layout->addSpacing(12);
  layout->addLayout(links);
  layout->addStretch(1);
  Texts();
}

// Only the captions are translated; the version number itself is appended as it is.
void TframeAbout::Texts() {
  title_->setText(Tr(2, "Korvel Administrator"));
  version_->setText(Tr(301, "Version") + QStringLiteral(" ") + QString::fromLatin1(kServerVersionText));
  program_label_->setText(Tr(305, "Program folder") + QStringLiteral(":"));
  langs_label_->setText(Tr(306, "Language files") + QStringLiteral(":"));
}

}  // namespace korvel::adm
