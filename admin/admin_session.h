// One administrator connection to the messaging server's admin port: log in
// with the admin key, then ask and change. Each call sends one request,
// waits (bounded) for its answer and returns the outcome as a value; nothing
// is printed here.
//
// The server's unasked users-count notes are dropped: a command that wants
// the counts asks for the parameters, which carry them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/u_sock_tarvo.h"
#include "client/u_tarvo_client.h"
#include "admin/admin_proto.h"

namespace korvel::admin {

// How a call ended; the program's exit status follows from it.
enum class TFailure : uint8_t {
  kNone,
  kRefused,     // the server said no (wrong key, a result code other than 0)
  kConnection,  // no connection, no answer in time, the connection ended, a broken reply
};

struct TStatus {
  TFailure failure = TFailure::kNone;
  std::string text;  // why, for a person; empty when fine

  bool Ok() const { return failure == TFailure::kNone; }
  static TStatus Refused(std::string text) { return {TFailure::kRefused, std::move(text)}; }
  static TStatus Lost(std::string text) { return {TFailure::kConnection, std::move(text)}; }
};

struct TSessionSettings {
  client::TSocketOptions socket;   // its timeout covers the connect and each write
  client::TMillis timeout{10000};  // for each awaited answer
};

class TAdminSession {
 public:
  explicit TAdminSession(TSessionSettings settings);

  // Connects and logs in with the key. A wrong key is refused (the server
  // then closes the connection).
  TStatus Open(std::string_view key);
  void Close() { client_.Disconnect(); }
  // The server's version from the login reply.
  const TServerVersion& Version() const { return version_; }

  TStatus GetParams(TParamList& out);
  // One set request with every parameter given; the results come per
  // parameter, in the server's order.
  TStatus SetParams(const TParamList& params, std::vector<TParamResult>& out);
  // The reply's result is the caller's to judge (out.result).
  TStatus UserOper(const TUserOperRequest& request, TUserOperReply& out);
  // One answer of at most 100 entries from start.
  TStatus UsersPage(TAdminListKind kind, uint32_t start, TUsersPage& out);
  // From start on; with all_pages every further page too (each asked from
  // the position of the last entry received). more tells whether the server
  // has entries past what was fetched.
  TStatus UsersList(TAdminListKind kind, uint32_t start, bool all_pages, std::vector<TUserListItem>& out,
                    bool& more, uint32_t& next_start);
  TStatus Broadcast(uint16_t mode, std::string_view text, bool centered, uint16_t& result);
  TStatus Extensions(uint16_t kind, TExtensionsReply& out);

 private:
  // Sends and waits for the reply of that subtype to this request.
  TStatus Ask(uint16_t subtype, std::string_view data, uint16_t reply_subtype, std::string_view what,
              client::TBex& reply);
  TStatus Lost(client::TWait w, std::string_view what) const;
  // A login that got no reply, explained: most often the port is another
  // of the server's.
  TStatus NotAnAdminPort(TStatus st) const;

  TSessionSettings settings_;
  client::TTarvoClient client_;
  TServerVersion version_;
};

}  // namespace korvel::admin
