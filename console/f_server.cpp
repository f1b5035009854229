#include "console/f_server.h"

namespace korvel::adm {

TframeServer::TframeServer(TConsoleHost& host, QWidget* parent) : QWidget(parent), host_(host) {}

void TframeServer::Fill(const admin::TParamList&) {}
void TframeServer::Collect(const admin::TParamList&, admin::TParamList&) {}
int TframeServer::TakeResults(const std::vector<admin::TParamResult>&, const admin::TParamList&) { return 0; }
void TframeServer::Texts() {}

}  // namespace korvel::adm
