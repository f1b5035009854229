// The about page. Links open with the desktop's default handler.
#include "console/f_about.h"

#include <QDesktopServices>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

#include "console/u_lang.h"
#include "core/u_tarvo_const.h"

namespace korvel::adm {

namespace {

constexpr char kSiteLink[] = "korvel.example.org";
constexpr char kMailLink[] = "mailto:admin@korvel.example.org";

QLabel* LinkLabel(const QString& link, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(link.toHtmlEscaped()));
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

TframeAbout::TframeAbout(QWidget* parent) : QWidget(parent) {
  title_ = new QLabel(this);
  QFont f = title_->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.4);
  title_->setFont(f);
  version_ = new QLabel(this);
  version_->setObjectName(QStringLiteral("labelVersion"));
  site_ = LinkLabel(QString::fromLatin1(kSiteLink), this);
  mail_ = LinkLabel(QString::fromLatin1(kMailLink), this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(title_);
  layout->addWidget(version_);
  layout->addSpacing(12);
  layout->addWidget(site_);
  layout->addWidget(mail_);
  layout->addStretch(1);
  Texts();
}

void TframeAbout::Texts() {
  title_->setText(Tr(2, "Korvel Administrator"));
  version_->setText(Tr(301, "Version") + QStringLiteral(" ") + QString::fromLatin1(kServerVersionText));
}

}  // namespace korvel::adm
