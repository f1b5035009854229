// tarvo's commands on one connection. The one-shot subcommands and the
// interactive shell run the same methods; each prints its outcome to the
// output stream and returns an exit status with an error text.
//
// Everything the server sends unasked (messages, presence, authorisation
// traffic) is printed as it is noticed, whatever the command: a message or
// an authorisation request delivered to a logged-in account is not stored,
// so hiding it would lose it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/u_client_details.h"
#include "client/u_client_proto.h"
#include "client/u_tarvo_client.h"
#include "core/u_base_types.h"
#include "core/u_tarvo_srv_types.h"

namespace korvel::tarvo {

// Exit statuses of the program.
enum TExitCode : int {
  kExitOk = 0,
  kExitRefused = 1,     // the server said no (an error code, a refusal, a BYE)
  kExitUsage = 2,       // the command line is wrong
  kExitConnection = 3,  // no connection, no answer in time, or the connection broke
  kExitNotServed = 4,   // the server does not serve the request (BYE reason 5 or 6)
};

struct TCmdResult {
  int exit = kExitOk;
  std::string error;  // for stderr when exit is not 0

  bool Ok() const { return exit == kExitOk; }
};

struct TSessionSettings {
  client::TSocketOptions socket;
  client::TMillis timeout{10000};  // for each awaited reply
  std::FILE* log = nullptr;        // connection steps (redirects); none when null
};

class TTarvoSession {
 public:
  TTarvoSession(const TSessionSettings& settings, std::FILE* out) : settings_(settings), out_(out) {}

  // Creates an account on its own connection (the server closes it after).
  TCmdResult Register(std::string_view account, std::string_view password, std::string_view email,
                      std::string_view admin_key);

  // Connects and logs in; a second login of the account ends the first.
  TCmdResult Open(std::string_view account, std::string_view password);
  void Close() { client_.Disconnect(); }
  bool Connected() const { return client_.Connected(); }
  const std::string& Account() const { return account_; }

  // Announces the client (see AnnounceClient), sets the status when given,
  // and activates presence: from then on the server delivers messages and
  // presence.
  TCmdResult StartPresence(std::optional<uint32_t> status, std::string_view status_name = {});
  // Prints stored authorisation messages and offline messages, then has the
  // server delete them unless keep is set.
  TCmdResult FetchStored(bool keep);

  TCmdResult List();
  TCmdResult AddGroup(std::string_view name);
  // Adds the contact (in the group, made when missing) and asks it for
  // authorisation; a contact already present is only asked again.
  TCmdResult AddContact(std::string_view account, std::string_view group, std::string_view shown_name,
                        std::string_view reason);
  TCmdResult Answer(std::string_view account, bool grant);
  // Announces the client when presence has not been started yet.
  TCmdResult SetStatus(uint32_t status, std::string_view status_name);
  // A text message (type 1, UTF-8). With ack_wait > 0 an acknowledgement is
  // requested and awaited that long.
  TCmdResult SendText(std::string_view account, std::string_view text, client::TMillis ack_wait);
  // Tells the account that we are typing (or stopped): notification type 1.
  TCmdResult SendTyping(std::string_view account, bool typing);

  // ---- Details, search, password, avatars (tarvo_session_details.cpp) ----

  // Prints the details the server gives of the account.
  TCmdResult Details(std::string_view account);
  // Stores the details marked in upd as the own ones, after checking their
  // lengths against the server's limits.
  TCmdResult SetDetails(const TDetailsUpdate& upd);
  // Prints one line per hit and the total. With all, the identical request
  // is repeated (the server then pages on) until every hit has been shown,
  // at most total/30 + 1 times.
  TCmdResult Search(const TSearchRequest& criteria, bool all);
  // Changes the own password from the one this session logged in with.
  TCmdResult ChangePassword(std::string_view new_password);
  // Sets the PNG file at path as the own avatar; removes the avatar.
  TCmdResult SetAvatar(const std::string& path);
  TCmdResult RemoveAvatar();
  // Writes the picture to out_path. target: the 32 hexadecimal digits of its
  // hash, the own account, or a contact whose presence shows an avatar.
  TCmdResult GetAvatar(std::string_view target, const std::string& out_path);

  // Waits up to timeout for events and prints them; fails when the
  // connection has ended.
  TCmdResult PumpEvents(client::TMillis timeout);
  // Prints the events already received.
  void PrintQueuedEvents();
  int Fd() const { return client_.Fd(); }
  // Called before each line is printed (the shell moves off its prompt).
  void SetBeforePrint(std::function<void()> hook) { before_print_ = std::move(hook); }

 private:
  TCmdResult Lost(client::TWait w, std::string_view what);
  // Tells the server once what tarvo can show and do: messages of every
  // type, both kinds of notification, and avatars.
  TCmdResult AnnounceClient();
  // Sends and awaits the reply.
  TCmdResult Ask(uint16_t type, uint16_t subtype, std::string_view data, uint16_t reply_subtype,
                 std::string_view what, client::TBex& reply);
  // Sends and awaits the reply's result code (wTLD 0x0001) and, when given,
  // the new item id (wTLD 0x0002).
  TCmdResult Exchange(uint16_t type, uint16_t subtype, std::string_view data, uint16_t reply_subtype,
                      std::string_view what, uint16_t* code, uint32_t* item_id = nullptr);
  // Sends a request that has no reply and makes sure the server took it.
  TCmdResult SendAndSync(uint16_t type, uint16_t subtype, std::string_view data, std::string_view what);
  std::optional<std::vector<client::TClItem>> FetchList(TCmdResult& result);
  TCmdResult AddGroupItem(std::string_view name, uint32_t* id);
  void ShowEvent(const client::TBex& bex);
  void Print(const std::string& line);
  uint32_t NextMessageId();

  TSessionSettings settings_;
  std::FILE* out_;
  client::TTarvoClient client_;
  std::string account_;
  std::string password_;  // the current one, for changing it
  bool client_announced_ = false;
  bool presence_started_ = false;
  std::map<std::string, uint32_t> statuses_;  // lower-cased account -> last status seen
  std::map<std::string, std::string> avatars_;  // lower-cased account -> avatar hash seen in its presence
  std::string last_search_;  // request body of the last search
  uint32_t last_search_shown_ = 0;
  uint32_t last_search_total_ = 0;
  uint32_t next_message_id_ = 0;
  std::function<void()> before_print_;
};

}  // namespace korvel::tarvo
