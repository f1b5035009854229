// Placeholder until the connection lands: every operation does nothing.
#include "console/u_tarvo_proto.h"

namespace korvel::adm {

struct TTarvoClient::TImpl {
  admin::TServerVersion version;
  admin::TParamList params;
};

TTarvoClient::TTarvoClient(QObject* parent) : QObject(parent), impl_(new TImpl) {}
TTarvoClient::~TTarvoClient() { delete impl_; }
void TTarvoClient::Connect(const TConnectOptions&) {}
void TTarvoClient::Disconnect() {}
TTarvoClient::TStage TTarvoClient::Stage() const { return TStage::kIdle; }
void TTarvoClient::RequestParams() {}
bool TTarvoClient::SetParams(const admin::TParamList& params) { return !params.empty(); }
void TTarvoClient::Broadcast(const QString&, bool, bool) {}
void TTarvoClient::DropConnections() {}
void TTarvoClient::UserOper(const admin::TUserOperRequest&, uint32_t) {}
void TTarvoClient::RequestUsersList(korvel::TAdminListKind, uint32_t, uint32_t) {}
void TTarvoClient::RequestExtensions(uint32_t) {}
void TTarvoClient::UpdateExtension(const std::string&) {}
const admin::TServerVersion& TTarvoClient::ServerVersion() const { return impl_->version; }
bool TTarvoClient::HasServerVersion() const { return false; }
const admin::TParamList& TTarvoClient::Params() const { return impl_->params; }
void TTarvoClient::MergeParams(const admin::TParamList&) {}
uint32_t TTarvoClient::UsersOnline() const { return 0; }
uint32_t TTarvoClient::UsersRegistered() const { return 0; }

}  // namespace korvel::adm
