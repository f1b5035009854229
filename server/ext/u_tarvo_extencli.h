// TTarvoExtenClient: the server's object for one connection of an extension
// host on the loopback extension port. Frames BEX with the extension port's
// rules (every violation closes silently, never a BYE), logs the extension
// in with EXT_HELLO, hands EXT_PARAMS to its transport or plugin side,
// passes instance reports to the manager and keeps the connection alive.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>

#include "core/u_bex_connection.h"
#include "core/u_bex_framer.h"
#include "core/u_ext_const.h"
#include "server/ext/u_ext_config.h"
#include "server/ext/u_ext_info.h"
#include "server/ext/u_tarvo_extpg.h"
#include "server/ext/u_tarvo_exttp.h"

namespace korvel {

class TTarvoExtenClient;

// What a connection asks of its manager.
class TExtenOwner {
 public:
  // Duplicate check: another logged-in connection with this identifier.
  virtual bool OtherLoggedIn(std::string_view uuid, const TTarvoExtenClient& self) = 0;
  // Instance reports of a transport (the instance table takes them).
  virtual void InstanceOpened(TTarvoExtenClient& from, uint16_t result, uint32_t instance_id,
                              std::string_view options) = 0;
  virtual void InstanceClosed(TTarvoExtenClient& from, uint32_t instance_id) = 0;
  // A transport family packet of a logged-in transport, already checked by
  // its TTarvoExtTP; false closes the connection.
  virtual bool TransportPacket(TTarvoExtenClient& from, const TBexView& bex) = 0;
  // EXT_PARAMS was accepted (what the extension offers may have changed).
  virtual void ParamsAccepted(TTarvoExtenClient& from) = 0;
  // The socket closed; the connection leaves the manager.
  virtual void ExtensionClosed(TTarvoExtenClient& from) = 0;
  // The server values of EXT_HELLO_REPLY and the configuration directory.
  virtual const std::string& BaseDir() const = 0;
  virtual const std::string& LogsDir() const = 0;
  virtual uint32_t MaxAvatarFileSize() const = 0;
  virtual const std::string& ConfigDir() const = 0;

 protected:
  ~TExtenOwner() = default;
};

class TTarvoExtenClient : public TBexConnection<TTarvoExtenClient> {
 public:
  // idle_limit: seconds of silence before a ping, and again before the drop.
  TTarvoExtenClient(TExtenOwner& owner, asio::ip::tcp::socket socket, uint32_t idle_limit);
  ~TTarvoExtenClient();
  TTarvoExtenClient(const TTarvoExtenClient&) = delete;
  TTarvoExtenClient& operator=(const TTarvoExtenClient&) = delete;

  void Start();
  // (Send, queueing one BEX, comes from TBexConnection.) Writes what was
  // queued without a flush.
  void Flush();
  // Sets closing and closes the socket once queued output has left.
  void Close() { BeginClose(0); }
  // Closes the socket at once.
  void Abort() { CloseSocketNow(); }
  // The manager's one-second tick: keep-alive.
  void Tick();

  bool LoggedIn() const { return logged_in_; }
  bool Open() const { return socket_open_; }
  uint16_t ExtType() const { return ext_type_; }
  const std::string& ExtUUID() const { return ext_uuid_; }
  // The declared identity of whichever side the extension is.
  const TExtensionInfo& Info() const;
  TExtConfig& Config() { return config_; }
  const TExtConfig& Config() const { return config_; }
  const TTarvoExtTP& Transport() const { return tp_; }
  const TTarvoExtPG& Plugin() const { return pg_; }
  bool WantsMessages() const { return logged_in_ && ext_type_ == kExtTypePlugin && pg_.WantMessages() != 0; }

  size_t registry_index = 0;  // kept by the manager

 private:
  friend class TBexConnection<TTarvoExtenClient>;

  void ArmRead();
  void OnData(const char* data, size_t len);
  // TBexConnection hook: the manager forgets the extension.
  void OnSocketClosed(bool) { owner_.ExtensionClosed(*this); }

  // Every handler answers false when the connection must close.
  bool Accept(const TBexView& bex);
  bool HandleCommon(const TBexView& bex);
  bool HandleExtension(const TBexView& bex);
  bool Hello(const TBexView& bex);
  bool InstanceOpened(const TBexView& bex);
  bool InstanceClosed(const TBexView& bex);
  // Replies to a refused hello and closes after the reply.
  bool RefuseHello(uint32_t request_id, uint16_t result);

  TExtenOwner& owner_;
  std::array<char, 16384> read_buffer_{};
  const uint32_t idle_limit_;

  bool logged_in_ = false;
  uint16_t ext_type_ = 0;
  std::string ext_uuid_;
  TExtConfig config_;
  TTarvoExtTP tp_;
  TTarvoExtPG pg_;
};

}  // namespace korvel
