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
#include "core/u_bex_connection.h"
#include "core/u_bex_framer.h"

namespace korvel {

class TTarvoAdmin;
class TTarvoExtman;

class TTarvoAdminClient : public TBexConnection<TTarvoAdminClient> {
 public:
  using TTlsStream = asio::ssl::stream<asio::ip::tcp::socket&>;

  // tls: the context of the TLS admin port, or null.
  TTarvoAdminClient(TTarvoAdmin& owner, asio::ip::tcp::socket socket, asio::ssl::context* tls);
  ~TTarvoAdminClient();
  TTarvoAdminClient(const TTarvoAdminClient&) = delete;
  TTarvoAdminClient& operator=(const TTarvoAdminClient&) = delete;

  void Start();

  // BYE with the reason (0: close without BYE), then a close once the
  // output is written. Nothing more is sent or handled afterwards.
  // (Send comes from TBexConnection.)
  void Bye(uint16_t reason) { BeginClose(reason); }
  // Closes the socket at once.
  void Abort() { CloseSocketNow(); }

  // One second of housekeeping: ping supervision once authenticated, the
  // authentication time-out before.
  void Tick();

  bool Open() const { return socket_open_; }
  bool Authenticated() const { return authenticated_; }
  const std::string& PeerAddress() const { return peer_address_; }

  size_t registry_index = 0;  // kept by the admin service

 private:
  friend class TBexConnection<TTarvoAdminClient>;

  // ---- socket (u_tarvo_admcli.cpp) ----
  void Handshake();
  void ArmRead();
  void OnData(const char* data, size_t len);
  // TBexConnection hooks.
  void StartWrite(std::string_view bytes);
  void OnSocketClosed(bool was_closing);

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
  std::unique_ptr<TTlsStream> tls_;
  std::array<char, 8192> read_buffer_{};
  std::string peer_address_;
  bool authenticated_ = false;
};

}  // namespace korvel
