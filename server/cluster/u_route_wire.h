// The bytes of one switchboard request routed between nodes: an envelope
// (kind, origin node, origin epoch, sequence) and the kind's payload.
//
// Layout, little-endian throughout:
//   kind u8 | origin u32 | epoch u32 | sequence u64 | payload
// Payload fields: integers at their width, bool as one byte 0 or 1, double
// as its IEEE bits in a u64, byte string as u32 length + bytes, UTF-16 text
// as u32 unit count + units (u16 each), list as u32 count + items.
// The reader is strict (unknown kind, bad bool, short data and trailing
// bytes are errors), so every accepted input writes back byte for byte.
//
// A new kind: add it to TRouteKind before kCount and give it a row in
// kRouteShapes (u_route_wire.cpp); a new payload shape also needs a
// variant member below and its writer and reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/u_base_types.h"
#include "core/u_tarvo_srv_types.h"

namespace korvel {

// Wire numbers: never renumber, only append (nodes of two builds may meet
// during a rolling upgrade).
enum class TRouteKind : uint8_t {
  kMessage = 1,
  kMsgAck = 2,
  kNotification = 3,
  kKeyRequest = 4,
  kKeyReply = 5,
  kBroadcast = 6,
  kAuth = 7,
  kFileOffer = 8,
  kFileReply = 9,
  kFileControl = 10,
  kKickAccount = 11,
  kPresenceWatch = 12,
  kPresenceUnwatch = 13,
  kPresencePush = 14,
  kPresenceSyncRequest = 15,
  kBanChanged = 16,
  kAccountDataChanged = 17,
  kGeneralClChanged = 18,
  kClearCl = 19,
  kDropConnections = 20,
  kParamChanged = 21,
  kDelivered = 22,
  kNodeStatus = 23,
  kCount  // one past the last kind
};

// Display name of a kind for logs; "?" for a number that is none.
const char* RouteKindName(TRouteKind kind);

// ---- payload shapes ----

// No payload (general list changed, drop connections).
struct TRouteNone {
  bool operator==(const TRouteNone&) const = default;
};

// Authorisation request, reply or revoke: the family 0x0002 subtype.
struct TRouteAuth {
  uint16_t SubKind = 0;
  TCommonMsg Msg;
  bool operator==(const TRouteAuth&) const = default;
};

// One account name (kick, account data changed, clear contact list).
struct TRouteAccount {
  std::string Account;
  bool operator==(const TRouteAccount&) const = default;
};

struct TWatchPair {
  std::string Watcher;  // account on the sending node
  std::string Watched;  // account homed on the receiving node
  bool operator==(const TWatchPair&) const = default;
};

// Presence watch, unwatch and sync request. A sync request asks for the
// current presence of every listed pair (an empty list: of every watch the
// receiver holds for the sender's node).
struct TRouteWatches {
  std::vector<TWatchPair> Pairs;
  bool operator==(const TRouteWatches&) const = default;
};

struct TPresencePush {
  std::string Watcher;
  std::string Watched;
  bool Online = false;
  TStatusInfo Status;  // meaningful when Online
  bool operator==(const TPresencePush&) const = default;
};

// Presence changes for one node's watchers, in one batch.
struct TRoutePushes {
  std::vector<TPresencePush> Pushes;
  bool operator==(const TRoutePushes&) const = default;
};

struct TRouteBan {
  std::string Account;
  TBanInfo Ban;
  // TBanInfo crosses the user base boundary and keeps no operators.
  bool operator==(const TRouteBan& o) const {
    return Account == o.Account && Ban.Banned == o.Ban.Banned && Ban.BanDate == o.Ban.BanDate &&
           Ban.BanReason == o.Ban.BanReason;
  }
};

// An admin parameter change: the parameter's number and its text value.
struct TRouteParam {
  uint32_t Id = 0;
  std::string Value;
  bool operator==(const TRouteParam&) const = default;
};

// The receiver acknowledges an earlier request of the addressee by its
// sequence number.
struct TRouteDelivered {
  uint64_t Sequence = 0;
  bool operator==(const TRouteDelivered&) const = default;
};

// What a node tells every other node once a second: whether its own lease
// is renewed, and the live nodes it reads from the user base. A node that
// cannot renew its lease learns from it whether the others have dropped it.
struct TRouteNodeStatus {
  bool LeaseHeld = false;
  std::vector<uint32_t> Live;  // node ids, ascending
  bool operator==(const TRouteNodeStatus&) const = default;
};

using TRoutePayload = std::variant<TRouteNone, TCommonMsg, TRouteAuth, TFileMsg, TRouteAccount,
                                   TRouteWatches, TRoutePushes, TRouteBan, TRouteParam,
                                   TRouteDelivered, TRouteNodeStatus>;

struct TRouteEnvelope {
  TRouteKind Kind = TRouteKind::kMessage;
  uint32_t OriginNode = 0;
  uint32_t OriginEpoch = 0;
  uint64_t Sequence = 0;
  bool operator==(const TRouteEnvelope&) const = default;
};

constexpr size_t kRouteEnvelopeSize = 1 + 4 + 4 + 8;

struct TRouteRequest {
  TRouteEnvelope Env;
  TRoutePayload Payload;
  bool operator==(const TRouteRequest&) const = default;
};

// The payload shape a kind carries (an empty payload of that shape for an
// unknown kind: TRouteNone).
TRoutePayload EmptyPayloadFor(TRouteKind kind);
// True when the request's payload has the shape its kind calls for.
bool PayloadMatchesKind(const TRouteRequest& req);

enum class TRouteWireError : uint8_t {
  kOk,
  kShort,         // data ended inside the envelope or a field
  kUnknownKind,
  kBadValue,      // a bool other than 0 or 1
  kTooLong,       // a length or count above what the data can hold
  kTrailing,      // bytes after the payload
  kWrongPayload,  // encode: the payload's shape is not the kind's
};

const char* RouteWireErrorText(TRouteWireError e);

// Appends the bytes of req to out; kWrongPayload (and nothing appended)
// when the payload's shape does not belong to the kind.
TRouteWireError AppendRouteRequest(std::string& out, const TRouteRequest& req);
// Reads exactly one request from data; req is unchanged unless kOk.
TRouteWireError ReadRouteRequest(std::string_view data, TRouteRequest& req);
// Reads only the envelope (the receiver's duplicate and epoch checks come
// before the payload is worth reading).
TRouteWireError ReadRouteEnvelope(std::string_view data, TRouteEnvelope& env);

}  // namespace korvel
