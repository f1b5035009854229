#include "console/f_limits.h"

namespace korvel::adm {

TframeLimits::TframeLimits(TConsoleHost& host, QWidget* parent) : QWidget(parent), host_(host) {}

void TframeLimits::Fill(const admin::TParamList&) {}
void TframeLimits::Collect(const admin::TParamList&, admin::TParamList&) {}
int TframeLimits::TakeResults(const std::vector<admin::TParamResult>&, const admin::TParamList&) { return 0; }
void TframeLimits::Texts() {}

}  // namespace korvel::adm
