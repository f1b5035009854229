/*
 * Carries out the administrator's requests over one client connection. Each public call builds its
 * request body with the admin_proto functions, sends it on the admin family through Ask, waits up
 * to settings_.timeout for the reply of the matching subtype, and decodes it; every failure
 * becomes a TStatus. Open must succeed first: it connects, logs in and keeps the server version.
 * The users list is the only exchange where one request gets several replies, so UsersPage waits
 * in a loop and UsersList chains pages by the position each page hands back.
 */
#include "admin/admin_session.h"

#include <cstdio>

#include "core/u_tarvo_const.h"

namespace korvel::admin {

namespace {

// Far more pages than any user base has; only a server whose positions go
// round in a circle would reach it.
constexpr uint32_t kMaxPages = 100000;

}  // namespace

// The settings are kept whole: Connect in Open uses the socket options, and every later wait uses
// the per-answer timeout.
TAdminSession::TAdminSession(TSessionSettings settings) : settings_(std::move(settings)) {
  // The users-count notes come whenever a count changes; nobody reads them.
  client_.SetEventHandler([](const client::TBex&) {});
}

// Turns a failed wait into a connection failure text. A timeout names the per-answer limit in
// seconds with one decimal, so 10000 ms reads "10.0 s". Anything else gives the client's end text,
// or "the connection ended" when that text is empty.
TStatus TAdminSession::Lost(client::TWait w, std::string_view what) const {
  if (w == client::TWait::kTimeout) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(settings_.timeout.count()) / 1000.0);
    return TStatus::Lost("no answer to " + std::string(what) + " within " + seconds + " s");
  }
  const client::TEnd& end = client_.End();
  return TStatus::Lost(std::string(what) + ": " + (end.text.empty() ? "the connection ended" : end.text));
}

// Send returns 0 when the request could not be written, and that is reported like an ended
// connection. Otherwise the wait is tied to the request id and the expected reply subtype.
TStatus TAdminSession::Ask(uint16_t subtype, std::string_view data, uint16_t reply_subtype, std::string_view what,
                           client::TBex& reply) {
  const uint32_t id = client_.Send(kBexAdmin, subtype, data);
  if (id == 0) return Lost(client::TWait::kEnded, what);
  const client::TWait w = client_.AwaitReply(id, kBexAdmin, reply_subtype, settings_.timeout, &reply);
  if (w != client::TWait::kOk) return Lost(w, what);
  return {};
}

// Builds host:port for the message and brackets a host that contains a colon, so "::1" with port
// 7024 gives "[::1]:7024". An ended connection with a nonzero BYE reason gets the client-port
// explanation. Any other failure keeps its original text and adds the question.
TStatus TAdminSession::NotAnAdminPort(TStatus st) const {
  const std::string& host = settings_.socket.host;
  const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                            std::to_string(settings_.socket.port);
  // An admin port answers every well-formed login; a client port ends it
  // with BYE reason 7 (a packet before the hello), the relay and extension
  // ports close without a word.
  const client::TEnd& end = client_.End();
  if (end.ended && end.bye_reason != 0) {
    return TStatus::Lost(where + " is not an admin port: it ended the admin login with BYE reason " +
                         std::to_string(end.bye_reason) + " (a client port does that; the admin port is "
                         "PortAdmin in the server's settings, 7024 by default)");
  }
  return TStatus::Lost(st.text + " (is " + where + " the server's admin port?)");
}

// The order is connect, send the login, then judge its result. A refused login disconnects here.
// version_ is set only on success, so otherwise Version() keeps its zero default.
TStatus TAdminSession::Open(std::string_view key) {
  // The socket's text names the address already.
  if (!client_.Connect(settings_.socket)) return TStatus::Lost(client_.End().text);
  client::TBex reply;
  if (TStatus st = Ask(kAdmLogin, LoginRequest(key), kAdmLoginReply, "the login", reply); !st.Ok()) {
    return NotAnAdminPort(st);
  }
  const auto login = ParseLoginReply(reply.data);
  if (!login) return TStatus::Lost("the login reply is malformed");
  if (login->result != kAdmLoginOk) {
    client_.Disconnect();
    return TStatus::Refused(login->result == kAdmLoginWrongKey
                                ? "the server refused the admin key (wrong or outdated key)"
                                : "the server refused the login (result " + std::to_string(login->result) + ")");
  }
  version_ = login->version;
  return {};
}

TStatus TAdminSession::GetParams(TParamList& out) {
  client::TBex reply;
  // The parameters request carries an empty body.
  if (TStatus st = Ask(kAdmGetSrvParams, {}, kAdmSrvParams, "the parameters request", reply); !st.Ok()) return st;
  auto params = ParseSrvParams(reply.data);
  if (!params) return TStatus::Lost("the server's parameters are malformed");
  out = std::move(*params);
  return {};
}

TStatus TAdminSession::SetParams(const TParamList& params, std::vector<TParamResult>& out) {
  client::TBex reply;
  if (TStatus st = Ask(kAdmSetNewParams, SetParamsRequest(params), kAdmSetNewParamsReply, "the change of parameters",
                       reply);
      !st.Ok()) {
    return st;
  }
  auto results = ParseSetParamsReply(reply.data);
  if (!results) return TStatus::Lost("the answer to the change of parameters is malformed");
  out = std::move(*results);
  return {};
}

TStatus TAdminSession::UserOper(const TUserOperRequest& request, TUserOperReply& out) {
  client::TBex reply;
  if (TStatus st = Ask(kAdmUserOper, UserOperRequest(request), kAdmUserOperReply, "the account operation", reply);
      !st.Ok()) {
    return st;
  }
  auto parsed = ParseUserOperReply(reply.data);
  if (!parsed) return TStatus::Lost("the answer to the account operation is malformed");
  out = std::move(*parsed);
  return {};
}

// out is reset first, so a reused page starts clean. Every item of one answer comes under the same
// request id, so the loop keeps waiting on that id until Add reports the answer complete. A
// timeout, an ended connection or an item that fails to parse stops the page with an error, and
// out keeps the items added so far.
TStatus TAdminSession::UsersPage(TAdminListKind kind, uint32_t start, TUsersPage& out) {
  out = TUsersPage(start);
  constexpr std::string_view kWhat = "the users list request";
  const uint32_t id = client_.Send(kBexAdmin, kAdmGetUsersList, UsersListRequest(kind, start));
  if (id == 0) return Lost(client::TWait::kEnded, kWhat);
  while (!out.Complete()) {
    client::TBex item;
    const client::TWait w = client_.AwaitReply(id, kBexAdmin, kAdmUsersListItem, settings_.timeout, &item);
    if (w != client::TWait::kOk) return Lost(w, kWhat);
    const auto parsed = ParseUsersListItem(item.data);
    if (!parsed) return TStatus::Lost("a users list entry is malformed");
    out.Add(*parsed);
  }
  // The list kind is judged only after the loop has taken every item of the answer.
  if (out.BadKind()) return TStatus::Refused("the server does not know this kind of users list");
  return {};
}

// Entries are appended, so out keeps whatever the caller already put in it.
TStatus TAdminSession::UsersList(TAdminListKind kind, uint32_t start, bool all_pages, std::vector<TUserListItem>& out,
                                 bool& more, uint32_t& next_start) {
  more = false;
  next_start = start;
  for (uint32_t pages = 0; pages < kMaxPages; ++pages) {
    TUsersPage page(next_start);
    if (TStatus st = UsersPage(kind, next_start, page); !st.Ok()) return st;
    out.insert(out.end(), page.Entries().begin(), page.Entries().end());
    more = page.More();
    // One page was asked for, or this was the last page. next_start becomes the position a later
    // call could resume from, and more says whether that call would find anything.
    if (!more || !all_pages) {
      next_start = page.NextStart();
      return {};
    }
    // A page that hands back the position it was asked from would be requested again and again.
    // Stopping here ends that loop long before kMaxPages is reached.
    if (page.NextStart() == next_start) return TStatus::Lost("the server's users list does not move on");
    next_start = page.NextStart();
  }
  return TStatus::Lost("the users list does not end");
}

TStatus TAdminSession::Broadcast(uint16_t mode, std::string_view text, bool centered, uint16_t& result) {
  client::TBex reply;
  if (TStatus st = Ask(kAdmMsgBroadcast, BroadcastRequest(mode, text, centered), kAdmMsgBroadcastReply,
                       "the broadcast", reply);
      !st.Ok()) {
    return st;
  }
  // The broadcast reply carries only a result code; its meaning is left to the caller and
  // BroadcastResultText.
  const auto code = ParseResultCode(reply.data);
  if (!code) return TStatus::Lost("the answer to the broadcast is malformed");
  result = *code;
  return {};
}

TStatus TAdminSession::Extensions(uint16_t kind, TExtensionsReply& out) {
  client::TBex reply;
  if (TStatus st = Ask(kAdmExtensionsRequest, ExtensionsRequest(kind), kAdmExtensionsReply, "the extensions request",
                       reply);
      !st.Ok()) {
    return st;
  }
  auto parsed = ParseExtensionsReply(reply.data);
  if (!parsed) return TStatus::Lost("the extensions list is malformed");
  out = std::move(*parsed);
  return {};
}

}  // namespace korvel::admin
