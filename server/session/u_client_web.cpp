// The browser port's side of a client connection: the HTTP requests before
// the upgrade (static files, refusals), the upgrade itself, and then the
// WebSocket frames whose binary messages carry the BEX to the same framer
// and handlers as a TCP connection's bytes.
#include "core/u_http_head.h"
#include "core/u_peer_address.h"
#include "core/u_tarvo_filelog.h"
#include "core/u_ws_frame.h"
#include "server/session/u_tarvo_client.h"
#include "server/web/u_web_files.h"
#include "server/web/u_web_gate.h"

namespace korvel {

void TTarvoClient::OnWebData(char* data, size_t len) {
  if (closing_) return;
  if (web_->Upgraded()) {
    OnWsData(data, len);
  } else {
    OnHttpData(data, len);
  }
}

void TTarvoClient::OnHttpData(char* data, size_t len) {
  // A kept-alive connection may send its next request at once: each head
  // is answered in turn.
  while (len > 0 && !closing_ && !web_->Upgraded()) {
    THttpHeadReader& head = *web_->Head();
    const THttpHeadReader::TState state = head.Feed(data, len);
    if (state == THttpHeadReader::TState::kNeedMore) return;
    if (state != THttpHeadReader::TState::kDone) {
      framer_.QueueRaw(WebHeadError(state == THttpHeadReader::TState::kTooLarge), true);
      Close(0, false);
      return;
    }
    data += head.Consumed();
    len -= head.Consumed();

    asio::error_code ec;
    const TWebRequestContext context{.tls = IsTls(),
                                     .local_port = socket_.local_endpoint(ec).port(),
                                     .peer_address = peer_address_,
                                     .requests_before = web_->requests++};
    TWebAnswer answer = AnswerWebRequest(head.Request(), context, env_.params, env_.web_files);
    if (answer.origin_refused) Log(kLogWebOriginRefused, answer.origin);
    if (answer.kind == TWebAnswer::TKind::kResponse) {
      framer_.QueueRaw(answer.bytes, true);
      PumpWrite();
      // Requests sent together and not read would each hold a file in the
      // output: past the bound the connection ends after what is queued.
      // (Browsers send the next request once the answer is in.)
      if (answer.close || OutputFull()) {
        Close(0, false);
        return;
      }
      head.Reset();
      continue;
    }

    // The upgrade. Through a trusted proxy the person's address replaces
    // the proxy's, and the ban list gets its say about it now.
    if (answer.client_address != peer_address_) {
      if (env_.switchboard.AddressBanned(answer.client_address)) {
        env_.switchboard.WriteLogLine(kLogMain, kLogIpBanned, "", answer.client_address);
        framer_.QueueRaw(WebTextResponse(403, "Refused.\n", false), true);
        Close(0, false);
        return;
      }
      peer_address_ = answer.client_address;
      address_key_ = korvel::PeerAddressKey(peer_address_);
    }
    framer_.QueueRaw(answer.bytes, true);
    PumpWrite();
    framer_.SetMessageFraming(true);
    web_->Upgrade();  // the head reader and its buffers go
    if (len > 0) OnWsData(data, len);
    return;
  }
}

namespace {

// Hands the decoder's output to the connection.
struct TWsSink {
  TTarvoClient& client;
  void OnData(char* p, size_t n) { client.WsPayload(p, n); }
  bool OnMessageEnd() { return client.WsMessageEnd(); }
  bool OnControl(TWsOpcode op, std::string_view payload) { return client.WsControl(op, payload); }
};

}  // namespace

void TTarvoClient::OnWsData(char* data, size_t len) {
  TWsSink sink{*this};
  const uint16_t code = web_->Decoder().Feed(data, len, sink);
  if (code != 0) CloseWeb(code);
}

void TTarvoClient::WsPayload(char* data, size_t len) {
  if (closing_) return;
  web_->CountBex(data, len);
  OnData(data, len);
}

bool TTarvoClient::WsMessageEnd() {
  if (closing_) return false;
  // The page parses each message on its own: one that ends inside a BEX
  // is a broken client.
  if (!web_->AtBexBoundary()) {
    CloseWeb(kWsCloseProtocolError);
    return false;
  }
  return true;
}

bool TTarvoClient::WsControl(TWsOpcode op, std::string_view payload) {
  if (closing_) return false;
  switch (op) {
    case TWsOpcode::kPing: {
      uint8_t h[kWsMaxHeaderLen];
      const size_t n = WsFrameHeader(h, TWsOpcode::kPong, true, payload.size());
      std::string pong(reinterpret_cast<const char*>(h), n);
      pong += payload;
      framer_.QueueRaw(pong, true);
      PumpWrite();
      // Pongs fill the output like replies do: a page that pings without
      // reading is read no further and is closed as stalled, as one asking
      // in BEX would be. (The rest of the current read is still decoded.)
      if (OutputFull()) input_paused_ = true;
      return true;
    }
    case TWsOpcode::kClose: {
      // The page closed (a log-off, a reload): answer with its code, as a
      // clean close asks.
      uint16_t code = kWsCloseNormal;
      if (payload.size() >= 2) {
        code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
      }
      // Codes a peer may not send back are answered as a normal closure.
      if (code < 1000 || code == 1005 || code == 1006 || code == 1015 || code >= 5000) code = kWsCloseNormal;
      CloseWeb(code);
      return false;
    }
    default:
      return true;  // a pong: the proxy's connection is alive, nothing to do
  }
}

void TTarvoClient::CloseWeb(uint16_t code) {
  if (closing_) return;
  web_->close_code = code;
  Close(0, true);
}

void TTarvoClient::QueueWebClose(uint16_t reason) {
  // The BYE (where one is due) first, then the close frame.
  framer_.Close(reason);
  framer_.QueueRaw(WsCloseFrame(web_->close_code != 0 ? web_->close_code : kWsCloseNormal), false);
}

void TTarvoClient::WebTick() {
  const uint32_t every = env_.params.WebPingSecs;
  if (!web_->Upgraded() || every == 0) return;
  if (++web_->ping_secs < every) return;
  web_->ping_secs = 0;
  uint8_t h[kWsMaxHeaderLen];
  const size_t n = WsFrameHeader(h, TWsOpcode::kPing, true, 0);
  framer_.QueueRaw(std::string_view(reinterpret_cast<const char*>(h), n), true);
  PumpWrite();
}

}  // namespace korvel
