// TTarvoAdminClient: one accepted admin connection. Frames BEX with the
// admin port's rules, authenticates the peer with the admin key (there is
// no hello: the first packet must be the login), keeps the connection
// alive and carries out the admin commands of family 0xF001.
//
// The socket and the login live in u_tarvo_admcli.cpp, the parameters in
// u_admcli_params.cpp, the account operations and users lists in
// u_admcli_users.cpp, broadcasts and extensions in u_admcli_misc.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>
#include <asio/ssl/stream.hpp>

#include "core/u_base_types.h"
#include "core/u_bex_framer.h"

namespace korvel {

class TTarvoAdmin;
class TTarvoExtman;

class TTarvoAdminClient : public std::enable_shared_from_this<TTarvoAdminClient> {
 public:
  using TTlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

  // tls: the context of the TLS admin port, or null.
  TTarvoAdminClient(TTarvoAdmin& owner, asio::ip::tcp::socket socket, asio::ssl::context* tls);
  ~TTarvoAdminClient();
  TTarvoAdminClient(const TTarvoAdminClient&) = delete;
  TTarvoAdminClient& operator=(const TTarvoAdminClient&) = delete;

  void Start();

  // Queues one BEX; with flush set the queue is written.
  void Send(uint16_t type, uint16_t subtype, bool flush, uint32_t request_id,
            std::string_view data);
  // BYE with the reason (0: close without BYE), then a close once the
  // output is written. Nothing more is sent or handled afterwards.
  void Bye(uint16_t reason);
  // Closes the socket at once.
  void Abort();

  // One second of housekeeping: ping supervision once authenticated, the
  // authentication time-out before.
  void Tick();

  bool Open() const { return socket_open_; }
  bool Authenticated() const { return authenticated_; }
  bool Closing() const { return closing_; }
  const std::string& PeerAddress() const { return peer_address_; }

  size_t registry_index = 0;  // kept by the admin service

 private:
  // ---- socket (u_tarvo_admcli.cpp) ----
  void Handshake();
  void ArmRead();
  void OnData(const char* data, size_t len);
  void PumpWrite();
  void OnWriteDone(const asio::error_code& ec);
  void MaybeFinishClose();
  void SocketClosed();

  // ---- dispatch and login (u_tarvo_admcli.cpp) ----
  TBexOutcome Dispatch(const TBexView& bex);
  TBexOutcome HandleCommon(const TBexView& bex);
  TBexOutcome HandleAdmin(const TBexView& bex);
  TBexOutcome Login(const TBexView& bex);
  void Log(int event, const std::string& account = {});

  // ---- parameters (u_admcli_params.cpp) ----
  TBexOutcome GetSrvParams(const TBexView& bex);
  TBexOutcome SetNewParams(const TBexView& bex);

  // ---- accounts (u_admcli_users.cpp) ----
  TBexOutcome UserOper(const TBexView& bex);
  TBexOutcome GetUsersList(const TBexView& bex);

  // ---- broadcasts and extensions (u_admcli_misc.cpp) ----
  TBexOutcome MsgBroadcast(const TBexView& bex);
  TBexOutcome ExtensionsRequest(const TBexView& bex);
  TBexOutcome ExtensionUpdate(const TBexView& bex);
  // The server's extension manager (null in a server without one).
  TTarvoExtman* Extman();

  TTarvoAdmin& owner_;
  asio::ip::tcp::socket socket_;
  std::unique_ptr<TTlsStream> tls_;
  std::array<char, 8192> read_buffer_{};
  TBexFramer framer_;
  std::string peer_address_;

  bool socket_open_ = true;
  bool closing_ = false;
  bool close_posted_ = false;
  bool closed_notified_ = false;
  bool authenticated_ = false;

  uint32_t auth_age_ = 1;  // seconds since accept, until login
  uint32_t idle_ = 1;      // seconds since the last BEX or the last ping
  bool ping_outstanding_ = false;
  bool pong_received_ = false;
};

}  // namespace korvel
