// TTarvoFtClient: one relay connection of the file-transfer server. After its
// hello it is paired with the other connection that presented the same
// transfer cookie; from then on every valid relay message it receives is
// handed, at once and on the same thread, to the peer, which re-sends it to
// its own client with the sender's identity.
//
// Back-pressure: after handing over a data chunk the connection stops
// parsing (and reading) until the peer's socket has written everything it
// had queued, the peer goes away, 60 s pass or the server stops. So at most
// one chunk per direction is in flight in the server, and a slow receiver
// slows its sender through TCP instead of filling the server's memory.
//
// The pure parts (message reading and building, the traffic limit, the log
// texts) are free functions so that they can be tested on their own.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "core/u_bex_connection.h"
#include "core/u_bex_framer.h"

namespace korvel {

class TTarvoFtServer;

// Subtypes of family 0x0007 on the relay port.
constexpr uint16_t kFtRelayAbort = 0x0101;     // C/S account, cookie, code
constexpr uint16_t kFtRelayHello = 0x0102;     // C/S account, cookie
constexpr uint16_t kFtRelayOffer = 0x0103;     // C/S account, cookie, size, name, path
constexpr uint16_t kFtRelayPosition = 0x0104;  // C/S account, cookie, position
constexpr uint16_t kFtRelayData = 0x0105;      // C/S account, cookie, two flag bytes, data

constexpr size_t kMaxRelayChunk = 2048;  // data bytes of one 0x0105

// Close reasons: 1 and 6 are the server's own; 2 to 5 come from a client's
// abort and are relayed unchanged.
constexpr uint16_t kFtReasonNone = 0;
constexpr uint16_t kFtReasonTimeout = 1;
constexpr uint16_t kFtReasonTrafficLimit = 6;

constexpr uint32_t kFtIdleTimeoutSecs = 60;
constexpr uint32_t kFtFlushWaitMs = 60000;

// The length limits a connection checks (a copy of the settings').
struct TRelayLimits {
  uint32_t MaxAccNameLen = 255;
  uint32_t MaxFileNameLen = 255;
  uint32_t MaxFilePathLen = 32767;
};

// One relay message, decoded. Fields a subtype does not carry stay empty.
struct TRelayMsg {
  uint16_t subtype = 0;
  std::string account;
  uint64_t cookie = 0;
  uint16_t code = 0;
  uint64_t file_size = 0;
  std::string file_name;
  std::string file_path;
  uint64_t position = 0;
  uint8_t flag1 = 0;
  uint8_t flag2 = 0;
  std::string data;

  friend bool operator==(const TRelayMsg&, const TRelayMsg&) = default;
};

// Reads a client's relay message. nullopt when it must close the connection:
// an unknown subtype, broken fields, a field of the wrong width, a hello
// account of 0 or more than MaxAccNameLen bytes, a file name or path outside
// its limits, or more than 2048 data bytes. Unknown fields are skipped.
std::optional<TRelayMsg> DecodeRelayMsg(uint16_t subtype, std::string_view data, const TRelayLimits& limits);

// The server's form of a message for the other client: account is the
// sender's (for 0x0101 and 0x0102 the receiver's peer). The file path is
// left out when empty.
std::string EncodeRelayMsg(const TRelayMsg& msg, std::string_view account);

// Whether an offer of `offered` bytes would take the day past the limit of
// limit_mib MiB (0: no limit), counting what is relayed today and what this
// connection sent. Saturates instead of wrapping, so a huge offered size
// cannot slip under the limit.
bool ExceedsTrafficLimit(uint64_t today, uint64_t sent, uint64_t offered, uint32_t limit_mib);

// The detail of the "T" line of a closed connection: "sent own -> peer"
// when it sent file data, else "received own <- peer" when it received
// some, else nullopt (no "T" line).
std::optional<std::string> TransferLogDetail(uint64_t sent, uint64_t received, std::string_view own,
                                             std::string_view peer);
// The event of the end line by close reason.
int CloseLogEvent(uint16_t reason);

class TTarvoFtClient : public TBexConnection<TTarvoFtClient> {
 public:
  TTarvoFtClient(TTarvoFtServer& server, asio::ip::tcp::socket socket, std::string address);
  ~TTarvoFtClient();
  TTarvoFtClient(const TTarvoFtClient&) = delete;
  TTarvoFtClient& operator=(const TTarvoFtClient&) = delete;

  void Start();
  // One second passed: the idle time-out, and the bound on a close that
  // waits for its last bytes.
  void Tick();
  // Sends 0x0101 with the reason to a paired client (reason not 0), then
  // closes once that is written.
  void CloseWithReason(uint16_t reason);
  // (CloseSocketNow, from TBexConnection, closes the socket now; the server
  // hears of it through ConnectionClosed.)

  // ---- Pairing (called by the server) -------------------------------------
  void LinkTo(TTarvoFtClient& peer);
  // The peer went away: forget it, and stop waiting for it.
  void Unlink();
  TTarvoFtClient* Peer() const { return peer_; }

  bool HelloDone() const { return hello_done_; }
  bool Paired() const { return !peer_account_.empty(); }
  const std::string& Account() const { return account_; }
  const std::string& PeerAccount() const { return peer_account_; }
  uint64_t Cookie() const { return cookie_; }
  const std::string& Address() const { return address_; }
  uint16_t Reason() const { return reason_; }
  uint64_t SentBytes() const { return sent_; }
  uint64_t ReceivedBytes() const { return received_; }

 private:
  friend class TBexConnection<TTarvoFtClient>;
  using TSelf = std::shared_ptr<TTarvoFtClient>;

  void ArmRead();
  void OnData(size_t n);
  TBexOutcome Dispatch(const TBexView& bex);
  TBexOutcome HandleHello(TRelayMsg msg);
  TBexOutcome HandleRelay(TRelayMsg msg);
  // The synchronous hand-over: the peer builds its message and queues it.
  void Deliver(const TRelayMsg& msg);
  // Every relay message leaves at once, with request id 0.
  void Send(uint16_t subtype, std::string_view data);
  void Close();
  // TBexConnection hooks.
  // The flush a waiting sender is held for.
  void OnOutputDrained();
  void BeforeSocketClose();
  void OnSocketClosed(bool was_closing);
  // Back-pressure: wait for the peer's flush, then go on parsing.
  void WaitForPeerFlush();
  void Wake();

  TTarvoFtServer& server_;
  const std::string address_;
  std::array<char, 8192> read_buffer_{};
  asio::steady_timer wait_timer_;
  const TRelayLimits limits_;

  bool reading_ = false;
  bool waiting_ = false;  // parsing paused until the peer has flushed
  uint32_t idle_ = 0;     // seconds without traffic (no ping on this port)

  bool hello_done_ = false;
  std::string account_;
  uint64_t cookie_ = 0;
  std::string peer_account_;
  TTarvoFtClient* peer_ = nullptr;  // the linked peer; cleared before either goes away
  uint16_t reason_ = kFtReasonNone;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
};

}  // namespace korvel
