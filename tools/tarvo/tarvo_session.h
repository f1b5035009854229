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

#include "client/u_client_proto.h"
#include "client/u_tarvo_client.h"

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

  // Announces tarvo's capabilities (text and other messages, notifications),
  // sets the status when given, and activates presence: from then on the
  // server delivers messages and presence.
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
  bool presence_started_ = false;
  std::map<std::string, uint32_t> statuses_;  // lower-cased account -> last status seen
  uint32_t next_message_id_ = 0;
  std::function<void()> before_print_;
};

}  // namespace korvel::tarvo
