#include "console/f_users.h"

namespace korvel::adm {

TframeUsers::TframeUsers(TConsoleHost& host, QWidget* parent) : QWidget(parent), host_(host) {}

void TframeUsers::Fill(const admin::TParamList&) {}
void TframeUsers::Collect(const admin::TParamList&, admin::TParamList&) {}
int TframeUsers::TakeResults(const std::vector<admin::TParamResult>&, const admin::TParamList&) { return 0; }
void TframeUsers::Texts() {}

}  // namespace korvel::adm
