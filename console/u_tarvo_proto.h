// The console's protocol client: one admin connection at a time, driven by
// Qt's event loop so that the window never waits for the network. Each
// operation queues one admin-family request; every reply is raised as a
// signal on the main thread.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include <memory>

#include "admin/admin_proto.h"

namespace korvel::client {
class TTarvoSocket;
}

namespace korvel::adm {

// What the connection page hands to Connect.
struct TConnectOptions {
  QString host;
  QString port;  // text as typed; empty or 0 ends as "Set remote port"
  QString key;
  int proxy_type = 0;  // 0 none, 1 HTTP, 2 HTTPS, 3 SOCKS 4, 4 SOCKS 4A, 5 SOCKS 5
  QString proxy_host;
  QString proxy_port;
  QString proxy_user;
  QString proxy_password;
  bool tls = false;  // the server's TLS admin port
  QString ca_file;   // PEM certificates trusted for tls besides the system's
};

// Request ids of the directory import's user operations (all bits set, and
// one less), so their replies are told apart from the pages' own.
inline constexpr uint32_t kImportAddRequestId = 0xFFFFFFFFu;
inline constexpr uint32_t kImportUpdateRequestId = 0xFFFFFFFEu;

// Not the server's connection (korvel::TTarvoClient, one per accepted
// client) nor the client library's (korvel::client::TTarvoClient, the
// blocking client-port connection): this one is the console's admin-port
// connection, driven by Qt.
class TTarvoClient : public QObject {
  Q_OBJECT

 public:
  enum class TStage { kIdle = 0, kConnecting = 1, kLoggedIn = 2 };

  explicit TTarvoClient(QObject* parent = nullptr);
  ~TTarvoClient() override;

  void Connect(const TConnectOptions& options);
  void Disconnect();
  TStage Stage() const;

  void RequestParams();
  // False, and nothing sent, when the list is empty.
  bool SetParams(const admin::TParamList& params);
  void Broadcast(const QString& text, bool all_users, bool centered);
  void DropConnections();
  // The request id is the operation code unless the caller gives its own.
  void UserOper(const admin::TUserOperRequest& request, uint32_t request_id);
  void RequestUsersList(korvel::TAdminListKind kind, uint32_t start, uint32_t request_id);
  void RequestExtensions(uint32_t request_id);
  // The prepared fields of ADM_EXTENSION_UPDATE.
  void UpdateExtension(const std::string& fields);

  // What the last login and replies told.
  const admin::TServerVersion& ServerVersion() const;
  bool HasServerVersion() const;
  const admin::TParamList& Params() const;  // last ADM_SRV_PARAMS
  // Values the server applied (result 0) become the received ones.
  void MergeParams(const admin::TParamList& accepted);
  uint32_t UsersOnline() const;
  uint32_t UsersRegistered() const;

  // Output that cannot leave for this long ends the connection ("Connection
  // failed"); 20 s unless set (tests use less).
  void SetWriteStallTimeout(int ms);

 signals:
  void LoggedIn();
  // code 1: wrong admin key; anything else: the connection failed (text says why).
  void LoginFailed(int code, const QString& text);
  // BYE from the server, with its reason (0 when absent).
  void DisconnectedByServer(int reason);
  // Connect errors and a connection closed without BYE.
  void ConnectionLost(const QString& text);
  void ParamsReceived();
  void SetParamsResult(const std::vector<korvel::admin::TParamResult>& results);
  void BroadcastResult(int code);
  void DropResult(int code);
  void UsersCount(uint32_t online, uint32_t registered);
  void UserOperResult(int code, uint32_t request_id, const korvel::admin::TUserOperReply& reply);
  void UsersListItem(uint32_t request_id, const korvel::admin::TUserListItem& item);
  void ExtensionList(int kind, const QByteArray& list);
  void ExtensionUpdateResult(const QByteArray& identifier, int code);

 private:
  struct TImpl;
  // The worker's connect result, on the main thread.
  void Connected(uint64_t generation, const std::shared_ptr<client::TTarvoSocket>& socket, bool ok,
                 const QString& text);
  void CloseSocket();
  void Lost(const QString& text);
  void Send(uint16_t type, uint16_t subtype, uint32_t request_id, const std::string& data);
  void PumpWrite();
  void OnReadable();
  void Handle(uint16_t type, uint16_t subtype, uint32_t request_id, const std::string& data);

  TImpl* impl_;
};

}  // namespace korvel::adm
