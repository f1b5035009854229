// The BEX framing engine shared by every connection class of the suite: the
// server's client, admin and extension connections, the relay connections of
// the file-transfer server and the client side used by the extension host and
// the console.
//
// It owns the receive buffer, both sequence counters, the send buffer with its
// write-in-progress and closing flags, and nothing else: no socket, no timers.
// The connection class feeds the bytes it read, receives each complete BEX
// through a sink, queues outgoing BEX, and moves the bytes TakeWrite() hands
// out to its socket, reporting WriteCompleted() when they are gone. What
// differs between the ports (marker check, data length limit, sequence check,
// BYE or silent close, buffered-byte limit) is a TBexRules value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/u_tarvo_const.h"
#include "core/u_tarvo_utils.h"

namespace korvel {

// The framing rules of one port.
struct TBexRules {
  bool check_marker = true;                // a header not starting with 0x23 closes silently
  uint32_t max_data_len = kMaxBexDataLen;  // a larger announced length closes silently
  bool check_sequence = true;              // incoming sequence must count 0, 1, 2, ... (else reason 4)
  bool send_bye = true;                    // false: every close is silent, whatever its reason
  size_t max_pending = 0;                  // received, unparsed bytes above this close silently; 0: no limit
};

// Server side of the client port and of the admin port.
inline constexpr TBexRules kClientPortRules{};
inline constexpr TBexRules kAdminPortRules{};
// Extension port: the server never says BYE there.
inline constexpr TBexRules kExtensionPortRules{.send_bye = false};
// File-transfer relay: small messages, a bounded backlog while the sender
// waits for its peer, and no BYE.
inline constexpr TBexRules kRelayPortRules{.max_data_len = 4096, .send_bye = false, .max_pending = 0xA00000};
// Client side (extension host, console): trusts the server, so neither the
// marker, nor the sequence, nor a length limit is checked.
inline constexpr TBexRules kClientSideRules{
    .check_marker = false, .max_data_len = 0xFFFFFFFF, .check_sequence = false, .send_bye = false};

// One received BEX. data points into the framer's buffer (or into the bytes
// being fed) and is valid only while the sink runs.
struct TBexView {
  uint32_t sequence = 0;
  uint16_t type = 0;
  uint16_t subtype = 0;
  uint32_t request_id = 0;
  std::string_view data;
};

// What a step of the receive path asks of the connection.
struct TBexOutcome {
  enum class TKind : uint8_t { kContinue, kPause, kClose };
  TKind kind = TKind::kContinue;
  uint16_t reason = 0;  // kClose: disconnect reason; 0 closes silently

  static constexpr TBexOutcome Continue() { return {}; }
  // Stop parsing after this BEX and keep the rest until Resume().
  static constexpr TBexOutcome Pause() { return {TKind::kPause, 0}; }
  static constexpr TBexOutcome Close(uint16_t reason) { return {TKind::kClose, reason}; }
  static constexpr TBexOutcome Close(TDisconnectReason reason) {
    return Close(static_cast<uint16_t>(reason));
  }

  constexpr bool IsContinue() const { return kind == TKind::kContinue; }
  constexpr bool IsPause() const { return kind == TKind::kPause; }
  constexpr bool IsClose() const { return kind == TKind::kClose; }
  friend constexpr bool operator==(const TBexOutcome&, const TBexOutcome&) = default;
};

class TBexFramer {
 public:
  explicit TBexFramer(const TBexRules& rules = kClientPortRules) : rules_(rules) {}

  TBexFramer(const TBexFramer&) = delete;
  TBexFramer& operator=(const TBexFramer&) = delete;

  const TBexRules& Rules() const { return rules_; }
  // Changes the rules from the next BEX on (a connection whose peer has
  // proved who it is may send larger ones); allowed inside the sink.
  void SetRules(const TBexRules& rules) { rules_ = rules; }

  // ---- Receiving --------------------------------------------------------

  // Takes bytes read from the socket and hands every complete BEX to
  // sink(const TBexView&) -> TBexOutcome, in order. Parsing stops when the
  // sink returns Pause or Close, or when the closing flag gets set (the sink
  // may call Close() itself); while closing, fed bytes are discarded.
  //
  // Returns Close(reason) exactly when this call set the closing flag itself
  // (broken framing, a wrong sequence, a byte backlog over the limit, or the
  // sink returned Close); the connection then finishes its close (disconnect
  // notice, saving, closing the socket once the output is written). Returns
  // Pause when parsing is paused, Continue otherwise.
  //
  // The sink may Queue() and Close() but must not Feed() or Resume().
  template <typename Sink>
  TBexOutcome Feed(const void* data, size_t len, Sink&& sink) {
    return FeedImpl(static_cast<const char*>(data), len, SinkRef(sink));
  }
  TBexOutcome Feed(std::string_view bytes, auto&& sink) { return Feed(bytes.data(), bytes.size(), sink); }

  // Parses what a Pause left in the buffer; same results as Feed.
  template <typename Sink>
  TBexOutcome Resume(Sink&& sink) {
    return FeedImpl(nullptr, 0, SinkRef(sink), /*resume=*/true);
  }

  bool Paused() const { return paused_; }
  // Forgets what a Pause left unparsed (a connection that will only close);
  // not inside the sink.
  void DiscardInput();
  // Received bytes not yet handed to the sink.
  size_t PendingInput() const { return rx_.size() - rx_pos_; }
  uint32_t ExpectedSequence() const { return next_in_; }

  // ---- Sending ----------------------------------------------------------

  // Appends one BEX with the next outgoing sequence; ignored once closing.
  // With flush set and no write in progress, everything queued becomes one
  // write (see TakeWrite).
  void Queue(uint16_t type, uint16_t subtype, bool flush, uint32_t request_id, std::string_view data);
  // Starts a write of everything queued, unless one is in progress.
  void Flush();
  // Appends bytes that are no BEX (an HTTP answer, a WebSocket control
  // frame); taken even once closing, so a connection can follow its BYE
  // with a close frame of its transport.
  void QueueRaw(std::string_view bytes, bool flush);
  // From now on every queued BEX goes out as one WebSocket binary message
  // of its own (the browser port): the page parses whole BEX per message,
  // and the frame header costs no copy of the output.
  void SetMessageFraming(bool on) { message_framing_ = on; }
  bool MessageFraming() const { return message_framing_; }

  // The bytes of a write that has just started, once; empty when there is
  // none. They stay valid and unchanged until WriteCompleted().
  std::string_view TakeWrite();
  // The socket wrote everything TakeWrite() gave out: what was queued in the
  // meantime starts the next write (take it with TakeWrite()).
  void WriteCompleted();

  bool WriteInProgress() const { return write_in_progress_; }
  // Queued bytes that have not started to be written.
  size_t QueuedBytes() const { return queued_.size(); }
  // Everything the connection holds for its peer: queued, and being written.
  size_t OutputBytes() const { return queued_.size() + (write_in_progress_ ? writing_.size() : 0); }
  // Nothing is being written and nothing waits: a closing connection may now
  // close its socket without losing its BYE.
  bool OutputDrained() const { return !write_in_progress_ && queued_.empty(); }
  uint32_t NextOutSequence() const { return next_out_; }

  // ---- Closing ----------------------------------------------------------

  // Sets the closing flag; with a non-zero reason on a port that sends BYE,
  // first queues a flushed BYE (family 0x0001, subtype 0x0005, request id 0,
  // wTLD 0x0001 holding the reason as a word). Returns false, doing nothing,
  // when already closing.
  bool Close(uint16_t reason);
  bool Close(TDisconnectReason reason) { return Close(static_cast<uint16_t>(reason)); }
  bool Closing() const { return closing_; }
  // Reason given to the Close that set the closing flag.
  uint16_t CloseReason() const { return close_reason_; }

  // Back to a fresh connection: buffers emptied, counters at 0, flags clear.
  // A client side calls it before every connect.
  void Reset();
  // Starts the sequence counters elsewhere than 0 (tests of the wrap-around).
  void SetSequences(uint32_t next_in, uint32_t next_out) {
    next_in_ = next_in;
    next_out_ = next_out;
  }

 private:
  // A borrowed callable: the parse loop stays out of line without a heap
  // allocation or a virtual interface per sink type.
  struct TSinkRef {
    void* object;
    TBexOutcome (*call)(void*, const TBexView&);
  };
  template <typename Sink>
  static TSinkRef SinkRef(Sink& sink) {
    using S = std::remove_reference_t<Sink>;
    return {const_cast<void*>(static_cast<const void*>(&sink)),
            [](void* o, const TBexView& b) -> TBexOutcome { return (*static_cast<S*>(o))(b); }};
  }

  TBexOutcome FeedImpl(const char* data, size_t len, TSinkRef sink, bool resume = false);
  // Parses complete BEX from p[0..n); returns the bytes consumed and sets
  // out to what stopped the loop (Continue when it ran out of bytes).
  size_t Parse(const char* p, size_t n, TSinkRef sink, TBexOutcome& out);
  void AppendToBuffer(const char* p, size_t n);
  void AppendMessageHeader(size_t len);
  void DropInput();

  TBexRules rules_;

  std::string rx_;     // received bytes; those before rx_pos_ are consumed
  size_t rx_pos_ = 0;  // consumed prefix, compacted away lazily
  uint32_t next_in_ = 0;
  bool paused_ = false;
  bool in_feed_ = false;  // the sink is running: rx_ must not move

  std::string queued_;   // serialised BEX waiting for a flush
  std::string writing_;  // bytes handed to the socket, until WriteCompleted
  uint32_t next_out_ = 0;
  bool write_in_progress_ = false;
  bool write_taken_ = false;  // TakeWrite() already gave writing_ out
  bool message_framing_ = false;

  bool closing_ = false;
  uint16_t close_reason_ = 0;
};

}  // namespace korvel
