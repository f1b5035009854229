#include "console/f_bans.h"

namespace korvel::adm {

TframeBans::TframeBans(TConsoleHost& host, QWidget* parent) : QWidget(parent), host_(host) {}

void TframeBans::Fill(const admin::TParamList&) {}
void TframeBans::Collect(const admin::TParamList&, admin::TParamList&) {}
int TframeBans::TakeResults(const std::vector<admin::TParamResult>&, const admin::TParamList&) { return 0; }
void TframeBans::Texts() {}

}  // namespace korvel::adm
