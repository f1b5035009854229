/*
 * Builds the system-message page: the text box, the recipient and centring choices, and Send. Send
 * passes the text to the host client's Broadcast, and the reply is shown from its BroadcastResult
 * signal. The box text is kept in sysmsg.txt in the program's directory; Opened reads it back and
 * each send rewrites it. After a send, the pause_ timer keeps Send disabled for kSendPauseMs, and
 * UpdateSend re-checks on each text edit and when the timer runs out.
 */
#include "console/f_send_msg.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include "console/core/u_adm_settings.h"
#include "console/u_apply.h"
#include "console/u_flow_layout.h"
#include "console/u_lang.h"
#include "console/u_tarvo_proto.h"

namespace korvel::adm {

namespace {
constexpr int kMaxMessageLen = 2048;
}

TframeSendMsg::TframeSendMsg(TConsoleHost& host, QWidget* parent)
    : QWidget(parent), host_(host), file_(QCoreApplication::applicationDirPath() + "/sysmsg.txt") {
  auto* layout = new QVBoxLayout(this);
  text_ = new QPlainTextEdit(this);
  text_->setObjectName("editMessage");
  text_->setProperty(kNoTrackProperty, true);
  online_ = new QRadioButton(this);
  online_->setObjectName("radioLoggedIn");
  online_->setChecked(true);
  all_ = new QRadioButton(this);
  all_->setObjectName("radioAllUsers");
  centered_ = new QCheckBox(this);
  centered_->setObjectName("chkCentered");
  send_ = new QPushButton(this);
  send_->setObjectName("btnSendMsg");
  // Apply ignores these choices; the centring choice is kept in the settings by its own handler
  // below.
  for (QWidget* w : std::initializer_list<QWidget*>{online_, all_, centered_}) w->setProperty(kNoTrackProperty, true);
  pause_ = new QTimer(this);
  pause_->setSingleShot(true);
  pause_->setInterval(kSendPauseMs);

  layout->addWidget(text_, 1);
  // The choices wrap on a narrow page; the send button stays at the right.
  auto* choices = new TFlowLayout;
  choices->addWidget(online_);
  choices->addWidget(all_);
  choices->addWidget(centered_);
  auto* row = new QHBoxLayout;
  row->addLayout(choices, 1);
  row->addWidget(send_, 0, Qt::AlignBottom);
  layout->addLayout(row);

  centered_->setChecked(host_.Settings().MsgCentered);
  connect(centered_, &QCheckBox::toggled, this, [this](bool on) { host_.Settings().MsgCentered = on; });
  connect(text_, &QPlainTextEdit::textChanged, this, [this] { UpdateSend(); });
  connect(pause_, &QTimer::timeout, this, [this] { UpdateSend(); });
  connect(send_, &QPushButton::clicked, this, [this] { Send(); });
  // EndRequest closes the BeginRequest made by Send. Code 0 shows Done, 2 shows Too long, and any
  // other code shows Bad request.
  connect(&host_.Client(), &TTarvoClient::BroadcastResult, this, [this](int code) {
    host_.EndRequest();
    host_.ShowResult(code == 0 ? Tr(115, "Done") : code == 2 ? Tr(117, "Too long") : Tr(116, "Bad request"));
  });
  Texts();
  UpdateSend();
}

void TframeSendMsg::Texts() {
  online_->setText(Tr(480, "To logged-in users"));
  all_->setText(Tr(481, "To all users"));
  centered_->setText(Tr(482, "Show in the screen centre"));
  send_->setText(Tr(483, "Send"));
}

void TframeSendMsg::Opened() {
  QFile file(file_);
  // A missing or unreadable file leaves the box as it is.
  if (file.open(QIODevice::ReadOnly)) text_->setPlainText(QString::fromUtf8(file.readAll()));
}

void TframeSendMsg::UpdateSend() {
  send_->setEnabled(!pause_->isActive() && !text_->toPlainText().trimmed().isEmpty());
}

void TframeSendMsg::Send() {
  // The broadcast gets the trimmed text cut to 2048 characters, while the file keeps the box text
  // unchanged.
  const QString text = text_->toPlainText().trimmed().left(kMaxMessageLen);
  if (text.isEmpty()) return;
  QFile file(file_);
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(text_->toPlainText().toUtf8());
  host_.BeginRequest(Tr(114, "Processing request"));
  host_.Client().Broadcast(text, all_->isChecked(), centered_->isChecked());
  // Send stays disabled until the pause ends, even if the text changes meanwhile.
  pause_->start();
  UpdateSend();
}

}  // namespace korvel::adm
