// TTarvoExtman: the extension manager, one per server process, owned by
// the server host. Finds the installed extensions, starts one KrvExt32 host
// per library, serves the hosts' connections on a loopback listener that
// only they may use, keeps each extension's configuration, answers the
// admin service and shows the routed messages to the plugins.
//
// For transports it keeps the instance table (TExtenObj), opens and closes
// instances for users' transport items, forwards the clients' requests to
// them and hands the transports' events to their owners
// (u_ext_tp_manager.cpp, u_ext_tp_events.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/u_tarvo_listener.h"
#include "core/u_tarvo_params.h"
#include "core/u_tarvo_srv_types.h"
#include "core/u_tarvo_timer.h"
#include "server/ext/u_ext_hosts.h"
#include "server/ext/u_ext_instances.h"
#include "server/ext/u_ext_info.h"
#include "server/ext/u_tarvo_extencli.h"

namespace korvel {

class TSwitchboard;

inline constexpr uint16_t kExtPortDefault = 7010;
inline constexpr uint32_t kExtIdleSecsDefault = 300;
// kExtIdleSecsKey (core/u_tarvo_params.h), section Server, shortens the
// keep-alive, for tests.

class TTarvoExtman : private TExtenOwner {
 public:
  // program_dir with a trailing '/'. Creates TarvoExt/_ExtCfgs (with its
  // parents). log: a line for the administrator (stderr).
  TTarvoExtman(asio::io_context& io, const std::string& program_dir, const TServerParams& params,
               std::function<void(const std::string&)> log, uint32_t idle_secs = kExtIdleSecsDefault);
  ~TTarvoExtman();
  TTarvoExtman(const TTarvoExtman&) = delete;
  TTarvoExtman& operator=(const TTarvoExtman&) = delete;

  // Opens the listener (127.0.0.1:7010, else a port the system picks) and
  // starts one host per installed extension; the listener closes again
  // when none was started.
  void StartExtensions();
  // Closes the listener and every connection and stops the hosts (SIGTERM,
  // a bounded wait, SIGKILL). Also run by the destructor.
  void Stop();

  uint16_t Port() const { return port_; }
  bool Listening() const { return listener_.IsOpen(); }
  const TExtHosts& Hosts() const { return hosts_; }

  // The logged-in connection with this identifier other than skip, or null.
  TTarvoExtenClient* FindExtension(std::string_view uuid, const TTarvoExtenClient* skip = nullptr);
  bool IsExtensionOnline(uint16_t type, std::string_view uuid);
  // The admin list of the logged-in extensions of a type ("" when none).
  std::string ListExtensionsForAdmin(uint16_t type);
  // Applies and stores the update of a logged-in extension and tells its
  // host; false when no logged-in extension has the identifier.
  bool UpdateExtension(const TExtAdminUpd& update);
  // The allow-list test: may account use this extension of this type?
  bool MayUse(uint16_t type, std::string_view uuid, std::string_view account);
  // Instances of a transport, opened or opening.
  uint32_t InstanceCount(std::string_view uuid) const { return instances_.Count(uuid); }

  // ---- transports (u_ext_tp_manager.cpp) ----
  // Where the owners of instances are found; null: nobody hears of events.
  void SetSwitchboard(TSwitchboard* switchboard) { switchboard_ = switchboard; }
  // Adds an opening instance for the owner's transport item and asks the
  // host to open it; false when the allow-list test fails.
  bool OpenInstance(std::string_view uuid, uint32_t item_id, std::string_view owner, bool flush,
                    const TExtMoreInfo& more);
  // Asks the host to close the owner's instance of the item; false when
  // there is none. The entry stays until the host reports it closed.
  bool CloseInstance(std::string_view uuid, std::string_view owner, bool flush, uint32_t item_id);
  void FlushExtension(std::string_view uuid);
  // The value of wTLD 2 of client 0x0008/0x0002 (empty when no transport
  // passes the allow-list test for the account).
  std::string TransportsForAccount(std::string_view account);
  // Sends a client's request (subtype of the transport family, the fields
  // after wTLD 1) to the owner's opened instance of the item; false when
  // there is none.
  bool Forward(std::string_view uuid, std::string_view owner, uint32_t item_id, uint16_t subtype,
               uint32_t request_id, std::string_view fields);
  // The owner's opened instance of the item, or null.
  const TExtenObj* OpenedInstance(std::string_view uuid, std::string_view owner, uint32_t item_id) const;
  // What a logged-in transport declared, or null.
  const TExtParamsTP* TransportParams(std::string_view uuid);

  // Shows a routed message to every plugin that asked for messages, newest
  // connection first. The count test keeps a server without such plugins
  // from building anything on the message path.
  void NotifyPlugins(const TCommonMsg& msg, bool offline, std::string_view transp_uuid = {},
                     std::string_view owner = {}, bool via_transport = false) {
    if (message_plugins_ == 0) return;
    SendToPlugins(msg, offline, transp_uuid, owner, via_transport);
  }

 private:
  void Accept(asio::ip::tcp::socket socket);
  void OnTick();
  void SendToPlugins(const TCommonMsg& msg, bool offline, std::string_view transp_uuid, std::string_view owner,
                     bool via_transport);
  void CountMessagePlugins();
  // Transport family events (u_ext_tp_events.cpp); false closes the
  // extension connection.
  bool TransportEvent(TTarvoExtenClient& from, const TBexView& bex);

  // ---- TExtenOwner ----
  bool OtherLoggedIn(std::string_view uuid, const TTarvoExtenClient& self) override;
  void InstanceOpened(TTarvoExtenClient& from, uint16_t result, uint32_t instance_id,
                      std::string_view options) override;
  void InstanceClosed(TTarvoExtenClient& from, uint32_t instance_id) override;
  void ParamsAccepted(TTarvoExtenClient& from) override;
  bool TransportPacket(TTarvoExtenClient& from, const TBexView& bex) override { return TransportEvent(from, bex); }
  void ExtensionClosed(TTarvoExtenClient& from) override;
  const std::string& BaseDir() const override { return params_.BaseDir; }
  const std::string& LogsDir() const override { return params_.LogsDir; }
  uint32_t MaxAvatarFileSize() const override { return params_.TarvoParams.MaxAvatarFileSize; }
  const std::string& ConfigDir() const override { return config_dir_; }

  std::string program_dir_;
  std::string config_dir_;  // with a trailing '/'
  const TServerParams& params_;
  std::function<void(const std::string&)> log_;
  const uint32_t idle_secs_;
  TTarvoListener listener_;
  TTarvoTimer timer_;
  TExtHosts hosts_;
  uint16_t port_ = 0;
  bool stopped_ = false;
  // In accept order; each knows its index.
  std::vector<std::shared_ptr<TTarvoExtenClient>> connections_;
  // Accepted connections of started hosts, over the manager's life.
  size_t host_connections_ = 0;
  uint32_t message_plugins_ = 0;
  std::string plugin_wire_;  // reused by SendToPlugins
  TExtenObjTable instances_;
  TSwitchboard* switchboard_ = nullptr;
};

// The settings switch for tests, read from the server's settings file.
uint32_t ReadExtIdleSecs(const std::string& program_dir);

}  // namespace korvel
