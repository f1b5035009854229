/*
 * Users page: an actions view and five sub-pages in a stack, with the user panel beside or below
 * them. Every user operation from the panel and the sub-pages passes through SendOper. SendOper
 * remembers the account, starts the host's busy state and sends the request using the operation
 * code as its id. OnOperResult matches replies by that id, sends import replies on to the new-user
 * page, and after a successful change requests the details again so the panel shows fresh data.
 * Fill, Collect and TakeResults hand parameter settings to the general contact list page only.
 */
#include "console/f_users.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "console/core/u_adm_settings.h"
#include "console/f_edit_user.h"
#include "console/f_gen_cl.h"
#include "console/f_main.h"
#include "console/f_new_user.h"
#include "console/f_req_lists.h"
#include "console/f_send_msg.h"
#include "console/f_user_panel.h"
#include "console/f_users_texts.h"
#include "console/u_flow_layout.h"
#include "console/u_lang.h"
#include "console/u_tarvo_proto.h"
#include "core/u_admin_params.h"

namespace korvel::adm {

namespace {

// Positions in the stack.
enum : int { kActions = 0, kNewUser, kEditUser, kSendMsg, kLists, kGenCl };

// Fill reads the counters from the parameter list, and the UsersCount signal also updates them.
constexpr uint32_t kOnlineParam = kAdmParamUsersOnline;
constexpr uint32_t kRegisteredParam = kAdmParamAccountsRegistered;
// How much the wide view widens the window.
constexpr int kWideExtra = 420;

// A stack as large as the sub-page it shows rather than its largest one:
// the short actions view leaves room for the user panel beside it.
class TSubPageStack : public QStackedWidget {
 public:
  // After the page switches, updateGeometry makes the layout ask again for the size hints below,
  // which follow the current page.
  explicit TSubPageStack(QWidget* parent) : QStackedWidget(parent) {
    connect(this, &QStackedWidget::currentChanged, this, [this] { updateGeometry(); });
  }
  QSize sizeHint() const override {
    return currentWidget() != nullptr ? currentWidget()->sizeHint() : QStackedWidget::sizeHint();
  }
  QSize minimumSizeHint() const override {
    return currentWidget() != nullptr ? currentWidget()->minimumSizeHint() : QStackedWidget::minimumSizeHint();
  }
};

QPushButton* ActionButton(const char* name, QWidget* parent) {
  auto* b = new QPushButton(parent);
  b->setObjectName(name);
  b->setMinimumHeight(32);
  return b;
}

}  // namespace

// The send callback routes every operation from the panel and the sub-pages through SendOper, so
// replies come back to OnOperResult.
TframeUsers::TframeUsers(TConsoleHost& host, QWidget* parent) : QWidget(parent), host_(host) {
  const TSendOper send = [this](const admin::TUserOperRequest& r) { SendOper(r); };
  // The user panel sits beside the actions when both fit (the wide view
  // widens the window for that) and below them otherwise.
  auto* layout = new TFlowLayout(this);
  layout->SetPanels(true);
  stack_ = new TSubPageStack(this);
  stack_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  layout->addWidget(stack_);
  panel_ = new TframeUserPanel(host_, send, this);
  panel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Hidden until a successful details reply arrives.
  panel_->hide();
  layout->addWidget(panel_);

  // The actions view.
  auto* actions = new QWidget(stack_);
  auto* a = new QVBoxLayout(actions);
  auto* counters = new QGridLayout;
  online_label_ = new QLabel(actions);
  registered_label_ = new QLabel(actions);
  online_ = new QLineEdit(actions);
  online_->setObjectName("editUsersOnline");
  online_->setReadOnly(true);
  registered_ = new QLineEdit(actions);
  registered_->setObjectName("editUsersRegistered");
  registered_->setReadOnly(true);
  counters->addWidget(online_label_, 0, 0);
  counters->addWidget(online_, 0, 1);
  counters->addWidget(registered_label_, 1, 0);
  counters->addWidget(registered_, 1, 1);
  a->addLayout(counters);
  act_new_ = ActionButton("btnActNewUser", actions);
  act_edit_ = ActionButton("btnActEditUser", actions);
  act_msg_ = ActionButton("btnActSendMsg", actions);
  act_drop_ = ActionButton("btnActDrop", actions);
  act_lists_ = ActionButton("btnActLists", actions);
  act_gen_cl_ = ActionButton("btnActGenCL", actions);
  for (QPushButton* b : {act_new_, act_edit_, act_msg_, act_drop_, act_lists_, act_gen_cl_}) a->addWidget(b);
  a->addStretch();
  wide_view_ = new QPushButton(actions);
  wide_view_->setObjectName("btnWideView");
  wide_view_->setCheckable(true);
  // Starts from the stored setting. Toggling writes the setting back and resizes the window.
  wide_view_->setChecked(host_.Settings().WideView);
  a->addWidget(wide_view_, 0, Qt::AlignLeft);
  stack_->addWidget(actions);

  new_user_ = new TframeNewUser(host_, send);
  edit_user_ = new TframeEditUser(send);
  send_msg_ = new TframeSendMsg(host_);
  lists_ = new TframeReqLists(host_, send);
  gen_cl_ = new TframeGenCL(host_);
  // The order of this loop must match the enum, after the actions view at index 0: new user, edit,
  // message, lists, general contact list.
  for (QWidget* page : std::initializer_list<QWidget*>{new_user_, edit_user_, send_msg_, lists_, gen_cl_}) {
    QPushButton* back = nullptr;
    stack_->addWidget(Wrap(page, back));
    backs_.push_back(back);
  }

  connect(act_new_, &QPushButton::clicked, this, [this] { ShowSub(kNewUser); });
  connect(act_edit_, &QPushButton::clicked, this, [this] { ShowSub(kEditUser); });
  // The message page is told it is opening before it is shown.
  connect(act_msg_, &QPushButton::clicked, this, [this] {
    send_msg_->Opened();
    ShowSub(kSendMsg);
  });
  connect(act_drop_, &QPushButton::clicked, this, [this] { Drop(); });
  connect(act_lists_, &QPushButton::clicked, this, [this] { ShowSub(kLists); });
  connect(act_gen_cl_, &QPushButton::clicked, this, [this] { ShowSub(kGenCl); });
  connect(wide_view_, &QPushButton::toggled, this, [this](bool on) {
    host_.Settings().WideView = on;
    ApplyWideView();
  });

  TTarvoClient& client = host_.Client();
  connect(&client, &TTarvoClient::UsersCount, this, [this](uint32_t online, uint32_t registered) {
    online_->setText(QString::number(online));
    registered_->setText(QString::number(registered));
  });
  connect(&client, &TTarvoClient::UserOperResult, this,
          [this](int code, uint32_t id, const admin::TUserOperReply& reply) { OnOperResult(code, id, reply); });
  // Reply codes: 0 means done, 2 means too long, and any other code means a bad request.
  connect(&client, &TTarvoClient::DropResult, this, [this](int code) {
    host_.EndRequest();
    host_.ShowResult(code == 0 ? Tr(115, "Done") : code == 2 ? Tr(117, "Too long") : Tr(116, "Bad request"));
  });
  // The Apply bar starts hidden for the actions view; ShowSub turns it on only for the general
  // contact list.
  setProperty(kShowApplyProperty, false);
  // Losing the connection by either route closes the panel and aborts any running import.
  connect(&client, &TTarvoClient::ConnectionLost, this, [this] { ConnectionClosed(); });
  connect(&client, &TTarvoClient::DisconnectedByServer, this, [this] { ConnectionClosed(); });
  Texts();
}

// Places a back button above the page and moves the page into a box owned by the stack. The button
// is returned through back so the caller can keep it in backs_, where Texts sets its caption.
QWidget* TframeUsers::Wrap(QWidget* page, QPushButton*& back) {
  auto* box = new QWidget(stack_);
  auto* v = new QVBoxLayout(box);
  v->setContentsMargins(0, 0, 0, 0);
  back = new QPushButton(box);
  back->setObjectName("btnBack");
  back->setFlat(true);
  back->setCursor(Qt::PointingHandCursor);
  connect(back, &QPushButton::clicked, this, [this] { ShowSub(kActions); });
  v->addWidget(back, 0, Qt::AlignLeft);
  page->setParent(box);
  v->addWidget(page, 1);
  return box;
}

void TframeUsers::ShowSub(int index) {
  stack_->setCurrentIndex(index);
  // The window shows its Apply bar on this page only for the general list.
  setProperty(kShowApplyProperty, index == kGenCl);
  // Called after the property changes; SubPageChanged is emitted last.
  host_.ControlsChanged();
  emit SubPageChanged();
}

bool TframeUsers::GenClOpen() const { return stack_->currentIndex() == kGenCl; }

void TframeUsers::Texts() {
  online_label_->setText(Tr(530, "Users online") + ":");
  registered_label_->setText(Tr(531, "Accounts registered") + ":");
  act_new_->setText(Tr(532, "Add new user"));
  act_edit_->setText(Tr(533, "Edit existing user"));
  act_msg_->setText(Tr(534, "Send system message"));
  act_drop_->setText(Tr(535, "Drop current connections"));
  act_lists_->setText(Tr(536, "Request user lists"));
  act_gen_cl_->setText(Tr(537, "General contact list"));
  wide_view_->setText(Tr(538, "Wide view"));
  for (QPushButton* b : backs_) b->setText("< " + Tr(539, "Back to actions"));
  panel_->Texts();
  new_user_->Texts();
  edit_user_->Texts();
  send_msg_->Texts();
  lists_->Texts();
  gen_cl_->Texts();
}

// Adds or removes 420 pixels of width. For example, 900 becomes 1320 when the view is turned on
// and goes back to 900 when it is turned off. A missing or maximized window is left alone.
void TframeUsers::ApplyWideView() {
  QWidget* window = host_.Window();
  if (window == nullptr || window->isMaximized()) return;
  window->resize(window->width() + (host_.Settings().WideView ? kWideExtra : -kWideExtra), window->height());
}

void TframeUsers::SendOper(const admin::TUserOperRequest& request) {
  // Each send overwrites the remembered account, so OnOperResult acts on the account sent last.
  current_account_ = QString::fromStdString(request.account);
  host_.BeginRequest(Tr(114, "Processing request"));
  host_.Client().UserOper(request, static_cast<uint32_t>(request.op));
}

// Showing an empty user empties the panel's account, which disables its buttons and makes
// SendSimple refuse to send.
void TframeUsers::ClosePanel() {
  panel_->hide();
  panel_->ShowUser(TTarvoUser{});
}

void TframeUsers::ConnectionClosed() {
  ClosePanel();
  new_user_->AbortImport();
}

// Import replies skip EndRequest and go to the new-user page. On failure, only a failed add or
// details request closes the panel. On success, a delete removes the account from the lists and
// closes the panel when it shows that account (compared without case); details fill and show the
// panel. Every changing operation, including add, starts a new details request through SendOper.
void TframeUsers::OnOperResult(int code, uint32_t request_id, const admin::TUserOperReply& reply) {
  if (request_id == kImportAddRequestId || request_id == kImportUpdateRequestId) {
    new_user_->ImportResult(code, request_id);
    return;
  }
  host_.EndRequest();
  host_.ShowResult(UserOperResultText(code));
  const auto op = static_cast<TAdminOperCode>(request_id);
  if (code != 0) {
    if (op == TAdminOperCode::kAdd || op == TAdminOperCode::kDetails) ClosePanel();
    return;
  }
  switch (op) {
    case TAdminOperCode::kDelete:
      lists_->RemoveAccount(current_account_);
      if (panel_->Account().compare(current_account_, Qt::CaseInsensitive) == 0) ClosePanel();
      break;
    case TAdminOperCode::kDetails:
      if (reply.has_details) {
        panel_->ShowUser(reply.details);
        panel_->show();
      }
      break;
    case TAdminOperCode::kAdd:
    case TAdminOperCode::kUpdate:
    case TAdminOperCode::kBan:
    case TAdminOperCode::kUnban:
    case TAdminOperCode::kKick:
    case TAdminOperCode::kClearCl: {
      admin::TUserOperRequest details;
      details.op = TAdminOperCode::kDetails;
      details.account = current_account_.toStdString();
      SendOper(details);
      break;
    }
    default:
      break;
  }
}

// The DropResult connection handles the answer and ends the busy state.
void TframeUsers::Drop() {
  if (!host_.Confirm(Tr(126, "Drop all current client connections?") + "\n" + Tr(125, "Continue?"))) return;
  host_.BeginRequest(Tr(114, "Processing request"));
  host_.Client().DropConnections();
}

// Each counter changes only when its parameter is present in the received list.
void TframeUsers::Fill(const admin::TParamList& received) {
  if (const auto online = admin::ParamDWord(received, kOnlineParam)) online_->setText(QString::number(*online));
  if (const auto reg = admin::ParamDWord(received, kRegisteredParam)) registered_->setText(QString::number(*reg));
  gen_cl_->Fill(received);
}

// Only the general contact list page contributes settings to Apply.
void TframeUsers::Collect(const admin::TParamList& received, admin::TParamList& out) { gen_cl_->Collect(received, out); }

int TframeUsers::TakeResults(const std::vector<admin::TParamResult>& results, const admin::TParamList& sent) {
  return gen_cl_->TakeResults(results, sent);
}

}  // namespace korvel::adm
