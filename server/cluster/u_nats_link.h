// TNatsLink: one node's connection to the NATS broker that joins the nodes
// of one service.
//
// Subjects: korvel.node.<id> (requests for this node) and korvel.all (for
// every node). libnats runs its callbacks on its own threads; they only
// append to one mutex-guarded batch and post a single drain to the
// io_context, so every handler here runs on the io thread and protocol state
// needs no lock. Nothing here blocks the io thread on the network: the
// first connect runs on a short-lived thread of its own, later ones on the
// library's reconnect thread, retried forever with a growing delay.
//
// Start, Stop, Publish, PublishAll and Request belong to the io thread;
// counters() may be read from any thread.
//
// Core NATS delivers at most once. Publish() is fire-and-forget. Request()
// is for what must not be lost: the receiving link answers on a reply
// subject once its io thread has handled the message, the broker answers
// "no responders" when nobody listens on the node's subject, and the
// outcome comes back to the io thread. An answer can be lost after the
// request was handled (the link dropped, the timeout passed), so a sender
// that sends again must let the receiver drop duplicates (the route
// envelope's origin, epoch and sequence serve for that).
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace korvel {

// Which subscription a message came in on.
enum class TNatsSubject : uint8_t { kNode, kAll };

// What a publish or a request call answers at once.
enum class TNatsResult : uint8_t {
  kOk,
  kLinkDown,  // not connected (or not started): nothing was queued
  kFull,      // too many requests awaiting their outcome
  kFailed,    // the library refused (too large, connection closing, ...)
};

// How a request ended; reported once, on the io thread.
enum class TNatsOutcome : uint8_t {
  kDelivered,     // the addressed node's io thread handled it
  kNoResponders,  // no subscriber on the node's subject: that node is gone
  kTimeout,       // no answer in time: maybe handled, maybe not
  kLinkDown,      // our link went down before the answer came
};

const char* NatsResultText(TNatsResult r);
const char* NatsOutcomeText(TNatsOutcome o);

// The node's side of the link: called on the io thread only.
class TNatsLinkEvents {
 public:
  // One message for this node or for all nodes, in the order each sender
  // published on that subject.
  virtual void OnNatsMessage(TNatsSubject subject, std::string_view payload) = 0;
  // The link came up (connected, reconnected) or went down (disconnected,
  // closed); called once per change, starting from down. Down is also
  // reported when the library gives up for good (it retries forever, so
  // only on errors such as a refused authorisation); Stop reports nothing.
  virtual void OnNatsState(bool up) = 0;

 protected:
  ~TNatsLinkEvents() = default;
};

struct TNatsLinkOptions {
  // A request with no answer after this long ends as kTimeout.
  std::chrono::milliseconds RequestTimeout{2000};
  // Requests awaiting their outcome; more are refused with kFull.
  uint32_t MaxPendingRequests = 200000;
  // Delay between connect attempts: from ReconnectMin, doubling to
  // ReconnectMax, plus up to a quarter of it at random so nodes that lost
  // the broker together do not come back together.
  std::chrono::milliseconds ReconnectMin{50};
  std::chrono::milliseconds ReconnectMax{2000};
  // One connect attempt's limit (TCP and the NATS handshake).
  std::chrono::milliseconds ConnectTimeout{1000};
  // Write each publish to the socket at once. Otherwise the library's
  // flusher thread gathers them, waiting about a millisecond first: more
  // messages per write, but that millisecond on every hop (measured here:
  // 9,000 request round trips/s at once against 490/s gathered, while one
  // way still passes 700,000 messages/s; see bench/README.md).
  bool SendAsap = true;
  // How long one write to the broker may wait for room in the socket: the
  // longest a publish holds the io thread when the broker stops reading.
  // Past it the publish fails (and the library treats the link as broken).
  std::chrono::milliseconds WriteDeadline{500};
  // Messages a subscription may hold before the io thread takes them; past
  // it the library drops them (counted as Dropped).
  int MaxQueuedMessages = 1000000;
};

// Read from any thread; each figure counts since Start.
struct TNatsLinkCounters {
  uint64_t Published = 0;     // publishes and requests handed to the library
  uint64_t Received = 0;      // messages passed to OnNatsMessage
  uint64_t Delivered = 0;     // requests answered as handled
  uint64_t NoResponders = 0;  // requests nobody was there for
  uint64_t Timeouts = 0;      // requests without an answer in time
  uint64_t LinkDownLosses = 0;  // requests ended by the link going down
  uint64_t Failures = 0;      // publish and request calls refused
  uint64_t Reconnects = 0;    // times the link came back after a drop
  uint64_t Dropped = 0;       // incoming messages the library dropped (slow consumer)
};

class TNatsLinkCore;

class TNatsLink {
 public:
  // url: nats://host:port. node_id names this node's subject.
  TNatsLink(asio::io_context& io, std::string url, uint32_t node_id, TNatsLinkEvents& events,
            TNatsLinkOptions options = {});
  TNatsLink(const TNatsLink&) = delete;
  TNatsLink& operator=(const TNatsLink&) = delete;
  ~TNatsLink();

  // Begins connecting (in the background) and subscribing; the link is up
  // when OnNatsState(true) comes. kFailed only for options the library
  // refuses (a malformed URL); a broker that is not there yet is retried.
  TNatsResult Start();
  // Closes the connection and forgets pending requests (their callbacks
  // are not called). No handler is called after it returns. Idempotent; a
  // stopped link does not start again (make a new one).
  void Stop();

  bool up() const;
  uint32_t node_id() const { return node_id_; }
  static std::string NodeSubject(uint32_t node_id);
  static constexpr const char* kAllSubject = "korvel.all";

  TNatsResult Publish(uint32_t node_id, std::string_view bytes);
  TNatsResult PublishAll(std::string_view bytes);

  using TRequestDone = std::function<void(TNatsOutcome)>;
  // done is called exactly once on the io thread when the result is kOk,
  // never otherwise.
  TNatsResult Request(uint32_t node_id, std::string_view bytes, TRequestDone done);
  size_t pending_requests() const { return pending_.size(); }

  TNatsLinkCounters counters() const;

 private:
  friend class TNatsLinkCore;
  struct TPending {
    std::chrono::steady_clock::time_point Deadline;
    TRequestDone Done;
  };

  // On the io thread: everything the library's threads queued.
  void Drain();
  void Complete(uint64_t request_id, TNatsOutcome outcome);
  void FailAllPending(TNatsOutcome outcome);
  void ArmTimer();
  void ExpireRequests();
  TNatsResult PublishTo(const std::string& subject, std::string_view bytes, const char* reply);

  asio::io_context& io_;
  const std::string url_;
  const uint32_t node_id_;
  TNatsLinkEvents& events_;
  const TNatsLinkOptions options_;

  std::shared_ptr<TNatsLinkCore> core_;
  std::thread connector_;
  bool started_ = false;
  bool stopped_ = false;
  bool reported_up_ = false;
  // Ordered by id, which is the order of sending; with one timeout for all,
  // that is also the order of their deadlines.
  std::map<uint64_t, TPending> pending_;
  uint64_t next_request_ = 1;
  asio::steady_timer timer_;
  bool timer_armed_ = false;
};

}  // namespace korvel
