/*
 * Turns route requests into the little-endian byte layout and back. One table, indexed by kind
 * number, gives each kind a log name and an empty payload of its shape. Writing checks the
 * payload's shape against that table, emits the envelope, then visits the variant with the
 * matching Put. Reading parses the envelope, refuses unknown kinds, takes the payload shape from
 * the same table and fills it with the matching Get. Each Put and its Get list the fields in the
 * same order, which is what lets a written request read back equal.
 */
#include "server/cluster/u_route_wire.h"

#include <array>
#include <bit>
#include <cstring>
#include <type_traits>

namespace korvel {

namespace {

// Which variant member each kind carries, indexed by the kind's number.
// A new kind is one more row here.
struct TShapeRow {
  TRouteKind Kind;
  const char* Name;
  TRoutePayload Empty;
};

// Lookups index this array by the kind's number rather than searching Kind, so row n must describe
// kind n and rows must stay in enum order. The array is built once, on the first call.
const std::array<TShapeRow, static_cast<size_t>(TRouteKind::kCount)>& ShapeRows() {
  static const std::array<TShapeRow, static_cast<size_t>(TRouteKind::kCount)> rows = {{
      {TRouteKind{0}, "?", TRouteNone{}},  // 0 is no kind
      {TRouteKind::kMessage, "message", TCommonMsg{}},
      {TRouteKind::kMsgAck, "msg-ack", TCommonMsg{}},
      {TRouteKind::kNotification, "notification", TCommonMsg{}},
      {TRouteKind::kKeyRequest, "key-request", TCommonMsg{}},
      {TRouteKind::kKeyReply, "key-reply", TCommonMsg{}},
      {TRouteKind::kBroadcast, "broadcast", TCommonMsg{}},
      {TRouteKind::kAuth, "auth", TRouteAuth{}},
      {TRouteKind::kFileOffer, "file-offer", TFileMsg{}},
      {TRouteKind::kFileReply, "file-reply", TFileMsg{}},
      {TRouteKind::kFileControl, "file-control", TFileMsg{}},
      {TRouteKind::kKickAccount, "kick-account", TRouteAccount{}},
      {TRouteKind::kPresenceWatch, "presence-watch", TRouteWatches{}},
      {TRouteKind::kPresenceUnwatch, "presence-unwatch", TRouteWatches{}},
      {TRouteKind::kPresencePush, "presence-push", TRoutePushes{}},
      {TRouteKind::kPresenceSyncRequest, "presence-sync-request", TRouteWatches{}},
      {TRouteKind::kBanChanged, "ban-changed", TRouteBan{}},
      {TRouteKind::kAccountDataChanged, "account-data-changed", TRouteAccount{}},
      {TRouteKind::kGeneralClChanged, "general-cl-changed", TRouteNone{}},
      {TRouteKind::kClearCl, "clear-cl", TRouteAccount{}},
      {TRouteKind::kDropConnections, "drop-connections", TRouteNone{}},
      {TRouteKind::kParamChanged, "param-changed", TRouteParam{}},
      {TRouteKind::kDelivered, "delivered", TRouteDelivered{}},
      {TRouteKind::kNodeStatus, "node-status", TRouteNodeStatus{}},
  }};
  return rows;
}

// Zero and anything from kCount up are not kinds. For example, a kind byte of 0 or 24 read off the
// wire is refused here.
bool KnownKind(TRouteKind kind) {
  const auto n = static_cast<size_t>(kind);
  return n >= 1 && n < static_cast<size_t>(TRouteKind::kCount);
}

// ---- writing ----

class TWriter {
 public:
  explicit TWriter(std::string& out) : out_(out) {}

  // Writes the lowest byte first using shifts, so the output is little-endian on any host. For
  // example, the uint32_t 0x01020304 appends 04 03 02 01.
  template <typename T>
  void Int(T v) {
    static_assert(std::is_unsigned_v<T>);
    for (size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void Bool(bool v) { Int<uint8_t>(v ? 1 : 0); }
  // Passes the raw bit pattern through the u64 writer, so values such as -0.0 and NaN read back
  // with identical bits.
  void Double(double v) { Int<uint64_t>(std::bit_cast<uint64_t>(v)); }
  void Bytes(std::string_view s) {
    Int<uint32_t>(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  // The count is in UTF-16 units, not characters, and each unit takes two bytes.
  void Wide(const TWideStr& s) {
    const std::u16string_view v = s.view();
    Int<uint32_t>(static_cast<uint32_t>(v.size()));
    for (char16_t c : v) Int<uint16_t>(static_cast<uint16_t>(c));
  }

 private:
  std::string& out_;
};

// Writes nothing, so a payloadless request is just the 17 envelope bytes.
void Put(TWriter&, const TRouteNone&) {}

void Put(TWriter& w, const TCommonMsg& m) {
  w.Bytes(m.Sender);
  w.Bytes(m.Recipient);
  w.Bytes(m.Text);
  w.Int(m.RequestId);
  w.Int(m.Kind);
  w.Int(m.MsgId);
  w.Int(m.MsgType);
  w.Bytes(m.Data);
  w.Bool(m.AckRequested);
  w.Bool(m.Encrypted);
  w.Int(m.EncType);
  w.Int(m.NotifType);
  w.Int(m.NotifValue);
  w.Bool(m.SystemMsg);
  w.Int(m.SystemMsgClass);
  w.Bool(m.MultipleMsg);
}

// The subtype comes before the common message fields, and the reader takes them in the same order.
void Put(TWriter& w, const TRouteAuth& a) {
  w.Int(a.SubKind);
  Put(w, a.Msg);
}

void Put(TWriter& w, const TFileMsg& f) {
  w.Bytes(f.Sender);
  w.Bytes(f.Recipient);
  w.Int(f.RequestId);
  w.Int(f.TransferId);
  w.Int(f.ReplyCode);
  w.Int(f.FileCount);
  w.Int(f.TotalSize);
  w.Bytes(f.FileName);
  w.Bytes(f.Host1);
  w.Int(f.Port1);
  w.Bytes(f.Host2);
  w.Int(f.Port2);
}

void Put(TWriter& w, const TRouteAccount& a) { w.Bytes(a.Account); }

// An empty list is written as four zero bytes of count and nothing more.
void Put(TWriter& w, const TRouteWatches& l) {
  w.Int(static_cast<uint32_t>(l.Pairs.size()));
  for (const TWatchPair& p : l.Pairs) {
    w.Bytes(p.Watcher);
    w.Bytes(p.Watched);
  }
}

void Put(TWriter& w, const TStatusInfo& s) {
  w.Bytes(s.AccountName);
  w.Int(s.Status);
  w.Bytes(s.StatusName);
  w.Int(s.StatusPicNum);
  w.Bytes(s.StatusPicId);
  w.Bytes(s.StatusPicDesc);
  w.Bytes(s.Caps);
  w.Int(s.ClientType);
  w.Bytes(s.ClientName);
  w.Bytes(s.ClientVersion);
  w.Int(s.ClientCode);
  w.Double(s.OnlineSince);
  w.Double(s.RegTime);
  w.Bytes(s.AvatarHash);
  w.Bytes(s.Address);
  w.Bytes(s.ClientText3);
  w.Bytes(s.ClientText1);
  w.Bytes(s.ClientText2);
  w.Int(s.DetailFlags);
  w.Bytes(s.TransportData);
  w.Int(s.TransportFlag);
  w.Int(s.TransportItemId);
}

void Put(TWriter& w, const TRoutePushes& l) {
  w.Int(static_cast<uint32_t>(l.Pushes.size()));
  for (const TPresencePush& p : l.Pushes) {
    w.Bytes(p.Watcher);
    w.Bytes(p.Watched);
    w.Bool(p.Online);
    Put(w, p.Status);
  }
}

void Put(TWriter& w, const TRouteBan& b) {
  w.Bytes(b.Account);
  w.Int(b.Ban.Banned);
  w.Double(b.Ban.BanDate);
  w.Wide(b.Ban.BanReason);
}

void Put(TWriter& w, const TRouteParam& p) {
  w.Int(p.Id);
  w.Bytes(p.Value);
}

void Put(TWriter& w, const TRouteDelivered& d) { w.Int(d.Sequence); }

// Writes the flag byte, then the id count, then each id as four bytes.
void Put(TWriter& w, const TRouteNodeStatus& s) {
  w.Bool(s.LeaseHeld);
  w.Int(static_cast<uint32_t>(s.Live.size()));
  for (uint32_t id : s.Live) w.Int(id);
}

// ---- reading ----

// Every read checks the remaining length first; after the first error the
// reader stays failed and reads nothing more.
class TReader {
 public:
  explicit TReader(std::string_view data) : data_(data) {}

  TRouteWireError error() const { return error_; }
  // Cannot go negative, because every advance of pos_ is preceded by a Need or Fits check against
  // it.
  size_t remaining() const { return data_.size() - pos_; }

  template <typename T>
  void Int(T& v) {
    static_assert(std::is_unsigned_v<T>);
    // Zeroing first means a failed or skipped read leaves 0 rather than whatever the caller's
    // field held before.
    v = 0;
    if (!Need(sizeof(T))) return;
    for (size_t i = 0; i < sizeof(T); ++i) {
      // The inner cast keeps each shift in T's width. Bytes are assembled low first, mirroring the
      // writer.
      v |= static_cast<T>(static_cast<T>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i));
    }
    pos_ += sizeof(T);
  }
  void Bool(bool& v) {
    uint8_t b = 0;
    Int(b);
    // Any byte above 1 is an error rather than true, so every accepted bool writes back as the
    // same byte.
    if (b > 1) Fail(TRouteWireError::kBadValue);
    v = b == 1;
  }
  void Double(double& v) {
    uint64_t bits = 0;
    Int(bits);
    v = std::bit_cast<double>(bits);
  }
  void Bytes(std::string& s) {
    uint32_t len = 0;
    Int(len);
    // Checks that len bytes remain before copying. On failure s is left as it was and pos_ does
    // not move.
    if (!Fits(len, 1)) return;
    s.assign(data_.substr(pos_, len));
    pos_ += len;
  }
  void Wide(TWideStr& s) {
    uint32_t len = 0;
    Int(len);
    // Checks that 2 × len bytes remain before allocating len units. For example, a count of 3
    // needs 6 bytes left.
    if (!Fits(len, 2)) return;
    std::u16string units(len, u'\0');
    for (uint32_t i = 0; i < len; ++i) {
      uint16_t u = 0;
      Int(u);
      units[i] = static_cast<char16_t>(u);
    }
    s = TWideStr(std::u16string_view(units));
  }
  // A list count: each item takes at least min_item bytes, so a count the
  // rest of the data cannot hold is refused before anything is allocated.
  bool Count(uint32_t& n, size_t min_item) {
    Int(n);
    return Fits(n, min_item);
  }
  // Only the first error is kept; later ones are ignored, so the caller sees the cause nearest the
  // start of the data.
  void Fail(TRouteWireError e) {
    if (error_ == TRouteWireError::kOk) error_ = e;
  }
  bool ok() const { return error_ == TRouteWireError::kOk; }

 private:
  bool Need(size_t n) {
    if (!ok()) return false;
    if (remaining() < n) {
      Fail(TRouteWireError::kShort);
      return false;
    }
    return true;
  }
  bool Fits(uint32_t count, size_t unit) {
    if (!ok()) return false;
    // The product is taken in 64 bits so it cannot wrap: 0xFFFFFFFF × 98 still compares correctly
    // against the remaining length.
    if (static_cast<uint64_t>(count) * unit > remaining()) {
      Fail(TRouteWireError::kTooLong);
      return false;
    }
    return true;
  }

  std::string_view data_;
  size_t pos_ = 0;
  TRouteWireError error_ = TRouteWireError::kOk;
};

void Get(TReader&, TRouteNone&) {}

void Get(TReader& r, TCommonMsg& m) {
  r.Bytes(m.Sender);
  r.Bytes(m.Recipient);
  r.Bytes(m.Text);
  r.Int(m.RequestId);
  r.Int(m.Kind);
  r.Int(m.MsgId);
  r.Int(m.MsgType);
  r.Bytes(m.Data);
  r.Bool(m.AckRequested);
  r.Bool(m.Encrypted);
  r.Int(m.EncType);
  r.Int(m.NotifType);
  r.Int(m.NotifValue);
  r.Bool(m.SystemMsg);
  r.Int(m.SystemMsgClass);
  r.Bool(m.MultipleMsg);
}

void Get(TReader& r, TRouteAuth& a) {
  r.Int(a.SubKind);
  Get(r, a.Msg);
}

void Get(TReader& r, TFileMsg& f) {
  r.Bytes(f.Sender);
  r.Bytes(f.Recipient);
  r.Int(f.RequestId);
  r.Int(f.TransferId);
  r.Int(f.ReplyCode);
  r.Int(f.FileCount);
  r.Int(f.TotalSize);
  r.Bytes(f.FileName);
  r.Bytes(f.Host1);
  r.Int(f.Port1);
  r.Bytes(f.Host2);
  r.Int(f.Port2);
}

void Get(TReader& r, TRouteAccount& a) { r.Bytes(a.Account); }

void Get(TReader& r, TRouteWatches& l) {
  uint32_t n = 0;
  if (!r.Count(n, 8)) return;  // two empty names: two lengths
  // The count has already been bounded by remaining / 8, so this resize cannot exceed what the
  // data could describe.
  l.Pairs.resize(n);
  for (TWatchPair& p : l.Pairs) {
    r.Bytes(p.Watcher);
    r.Bytes(p.Watched);
    // Stops at the first error. Entries left default are never seen, because ReadRouteRequest
    // discards its result on error.
    if (!r.ok()) return;
  }
}

void Get(TReader& r, TStatusInfo& s) {
  r.Bytes(s.AccountName);
  r.Int(s.Status);
  r.Bytes(s.StatusName);
  r.Int(s.StatusPicNum);
  r.Bytes(s.StatusPicId);
  r.Bytes(s.StatusPicDesc);
  r.Bytes(s.Caps);
  r.Int(s.ClientType);
  r.Bytes(s.ClientName);
  r.Bytes(s.ClientVersion);
  r.Int(s.ClientCode);
  r.Double(s.OnlineSince);
  r.Double(s.RegTime);
  r.Bytes(s.AvatarHash);
  r.Bytes(s.Address);
  r.Bytes(s.ClientText3);
  r.Bytes(s.ClientText1);
  r.Bytes(s.ClientText2);
  r.Int(s.DetailFlags);
  r.Bytes(s.TransportData);
  r.Int(s.TransportFlag);
  r.Int(s.TransportItemId);
}

void Get(TReader& r, TRoutePushes& l) {
  uint32_t n = 0;
  // Two names, the flag and a status of 13 lengths and 37 bytes of numbers.
  if (!r.Count(n, 4 + 4 + 1 + 13 * 4 + 37)) return;
  l.Pushes.resize(n);
  for (TPresencePush& p : l.Pushes) {
    r.Bytes(p.Watcher);
    r.Bytes(p.Watched);
    r.Bool(p.Online);
    Get(r, p.Status);
    if (!r.ok()) return;
  }
}

void Get(TReader& r, TRouteBan& b) {
  r.Bytes(b.Account);
  r.Int(b.Ban.Banned);
  r.Double(b.Ban.BanDate);
  r.Wide(b.Ban.BanReason);
}

void Get(TReader& r, TRouteParam& p) {
  r.Int(p.Id);
  r.Bytes(p.Value);
}

void Get(TReader& r, TRouteDelivered& d) { r.Int(d.Sequence); }

void Get(TReader& r, TRouteNodeStatus& s) {
  r.Bool(s.LeaseHeld);
  uint32_t n = 0;
  // Four bytes per id, so a count of 3 needs 12 bytes left.
  if (!r.Count(n, 4)) return;
  s.Live.resize(n);
  // Once the reader has failed, each remaining id reads as 0, and the caller discards the result.
  for (uint32_t& id : s.Live) r.Int(id);
}

// Reads all four fields before judging the kind, so a short envelope reports kShort, while a full
// 17-byte envelope with kind 0 reports kUnknownKind.
void GetEnvelope(TReader& r, TRouteEnvelope& env) {
  uint8_t kind = 0;
  r.Int(kind);
  env.Kind = static_cast<TRouteKind>(kind);
  r.Int(env.OriginNode);
  r.Int(env.OriginEpoch);
  r.Int(env.Sequence);
  if (r.ok() && !KnownKind(env.Kind)) r.Fail(TRouteWireError::kUnknownKind);
}

}  // namespace

const char* RouteKindName(TRouteKind kind) {
  // Indexes the table only after KnownKind has confirmed the number is in range.
  return KnownKind(kind) ? ShapeRows()[static_cast<size_t>(kind)].Name : "?";
}

TRoutePayload EmptyPayloadFor(TRouteKind kind) {
  // An unknown kind gets a default-constructed variant, whose first alternative is TRouteNone.
  return KnownKind(kind) ? ShapeRows()[static_cast<size_t>(kind)].Empty : TRoutePayload{};
}

bool PayloadMatchesKind(const TRouteRequest& req) {
  // Compares variant indexes, so each shape must be a distinct variant type. For example, kMessage
  // carrying a TFileMsg fails: index 1 against 3.
  return KnownKind(req.Env.Kind) &&
         ShapeRows()[static_cast<size_t>(req.Env.Kind)].Empty.index() == req.Payload.index();
}

const char* RouteWireErrorText(TRouteWireError e) {
  switch (e) {
    case TRouteWireError::kOk: return "ok";
    case TRouteWireError::kShort: return "data ends inside a field";
    case TRouteWireError::kUnknownKind: return "unknown kind";
    case TRouteWireError::kBadValue: return "bad value";
    case TRouteWireError::kTooLong: return "length beyond the data";
    case TRouteWireError::kTrailing: return "bytes after the payload";
    case TRouteWireError::kWrongPayload: return "payload does not match the kind";
  }
  // Reached only for a number outside the enum's listed values.
  return "?";
}

TRouteWireError AppendRouteRequest(std::string& out, const TRouteRequest& req) {
  // Checked before anything is written, so out is unchanged on kWrongPayload.
  if (!PayloadMatchesKind(req)) return TRouteWireError::kWrongPayload;
  TWriter w(out);
  // The envelope is 1 + 4 + 4 + 8 = 17 bytes, matching kRouteEnvelopeSize.
  w.Int(static_cast<uint8_t>(req.Env.Kind));
  w.Int(req.Env.OriginNode);
  w.Int(req.Env.OriginEpoch);
  w.Int(req.Env.Sequence);
  // std::visit calls the Put overload for whichever alternative the variant holds.
  std::visit([&w](const auto& p) { Put(w, p); }, req.Payload);
  return TRouteWireError::kOk;
}

TRouteWireError ReadRouteEnvelope(std::string_view data, TRouteEnvelope& env) {
  TReader r(data);
  // Reads into a local so env changes only on success. Bytes after the envelope are not checked,
  // since the payload follows.
  TRouteEnvelope e;
  GetEnvelope(r, e);
  if (r.ok()) env = e;
  return r.error();
}

TRouteWireError ReadRouteRequest(std::string_view data, TRouteRequest& req) {
  TReader r(data);
  TRouteRequest out;
  GetEnvelope(r, out.Env);
  if (!r.ok()) return r.error();
  // Takes a fresh payload of the kind's shape from the table, so the visit below reads the fields
  // that kind carries.
  out.Payload = EmptyPayloadFor(out.Env.Kind);
  std::visit([&r](auto& p) { Get(r, p); }, out.Payload);
  // Leftover bytes are an error. For example, 18 bytes with kind 18 (no payload) is refused, while
  // exactly 17 is accepted.
  if (r.ok() && r.remaining() != 0) r.Fail(TRouteWireError::kTrailing);
  if (!r.ok()) return r.error();
  // The caller's request is replaced only here, after every check has passed.
  req = std::move(out);
  return TRouteWireError::kOk;
}

}  // namespace korvel
