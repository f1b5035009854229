// Day-rotated event logs. TTarvoFileLog formats an event line on the thread
// that reports it and queues it; its writer thread (TLogThread) appends the
// queued lines to "main_", "admin_" or "ft_" + yyyy-mm-dd + ".log" in the log
// directory, so reporting an event never waits for the disk.
//
// Line: address TAB hh:nn:ss SPACE operation [SPACE detail] CR LF, time and
// date local. Control characters (bytes below 0x20 and 0x7F) inside the
// address or the detail are written as '?': details are account names chosen
// by clients, and a CR, LF or TAB there must not forge a line or a column.
// The detail is cut to kMaxLogDetailLen bytes and the address to
// kMaxLogAddressLen, so a client cannot fill the disk through a long name.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

constexpr int kLogMain = 1;   // messaging server, client port
constexpr int kLogAdmin = 2;  // messaging server, admin and extension ports
constexpr int kLogFt = 3;     // file transfer server

// Longest detail and address written into a line; longer ones are cut (at a
// UTF-8 character boundary) and end in "...".
constexpr size_t kMaxLogDetailLen = 512;
constexpr size_t kMaxLogAddressLen = 64;

// Event numbers (1..54) of the operation texts.
enum TLogEvent : int {
  kLogConnected = 1,              // "C"
  kLogDisconnected = 2,           // "D"
  kLogLoggedIn = 3,               // "L LOGGED_IN"
  kLogRegistered = 4,             // "R REGISTERED"
  kLogHelloTooManyCli = 5,        // "H,E TOO_MANY_CLI"
  kLogHelloAccBanned = 6,         // "H,E ACC_BANNED"
  kLogHelloWrongCookie = 7,       // "H,E WRONG_COOKIE"
  kLogHelloAccInvalid = 8,        // "H,E ACC_INVALID"
  kLogHelloSvcTempUnavail = 9,    // "H,E SVC_TEMP_UNAVAIL"
  kLogLoginWrongPass = 10,        // "L,E WRONG_PASS"
  kLogLoginAccInvalid = 11,       // "L,E ACC_INVALID"
  kLogLoginAccBanned = 12,        // "L,E ACC_BANNED"
  kLogIpBanned = 13,              // "C,E IP_BANNED"
  kLogRegBadSrvKey = 14,          // "R,E BAD_SRV_KEY"
  kLogRegDisabled = 15,           // "R,E REG_DISABLED"
  kLogRegBadRequest = 16,         // "R,E BAD_REQUEST"
  kLogRegBadAccName = 17,         // "R,E BAD_ACC_NAME"
  kLogRegSvcTempUnavail = 18,     // "R,E SVC_TEMP_UNAVAIL"
  kLogRegAccExists = 19,          // "R,E ACC_EXISTS"
  kLogAuthTimeout = 20,           // "C,E AUTH_TIMEOUT"
  kLogPingTimeout = 21,           // "C,E PING_TIMEOUT"
  kLogLoginBadSrvKey = 22,        // "L,E BAD_SRV_KEY"
  kLogAdmSetNewParams = 23,       // "A SET_NEW_PARAMS"
  kLogAdmMsgBroadcast = 24,       // "A MSG_BROADCAST"
  kLogAdmDropConnections = 25,    // "A DROP_CONNECTIONS"
  kLogAdmUserAdd = 26,            // "A USER_ADD"
  kLogAdmUserDel = 27,            // "A USER_DEL"
  kLogAdmUserUpd = 28,            // "A USER_UPD"
  kLogAdmUserBan = 29,            // "A USER_BAN"
  kLogAdmUserUnban = 30,          // "A USER_UNBAN"
  kLogAdmUserKick = 31,           // "A USER_KICK"
  kLogAdmUserDetails = 32,        // "A USER_DETAILS"
  kLogAdmGetConnected = 33,       // "A GET_CONNECTED_USERS_LIST"
  kLogAdmGetRegistered = 34,      // "A GET_REGISTERED_USERS_LIST"
  kLogAdmUserExists = 35,         // "A,E USER_EXISTS"
  kLogAdmBadRequest = 36,         // "A,E BAD_REQUEST"
  kLogAdmSuccess = 37,            // "A OPERATION_SUCCESS"
  kLogAdmSvcTempUnavail = 38,     // "A,E SVC_TEMP_UNAVAIL"
  kLogAdmUserNotFound = 39,       // "A,E USER_NOT_FOUND"
  kLogAdmGetLastRegistered = 40,  // "A GET_LAST_REGISTERED_LIST"
  kLogAdmClearCl = 41,            // "A CLEAR_CL"
  kLogConTimeout = 42,            // "D,E CON_TIMEOUT"
  kLogTransferred = 43,           // "T"
  kLogFtWrongParam = 44,          // "D,E WRONG_PARAM"
  kLogFtTrafficLimit = 45,        // "D,E TRAFFIC_LIMIT"
  kLogAdmExtensionUpdate = 46,    // "A EXTENSION_UPDATE"
  kLogAdmExtensionsRequest = 47,  // "A EXTENSIONS_REQUEST"
  kLogAdmGetSrvParams = 48,       // "A GET_SRV_PARAMS"
  kLogRegEmailRequired = 49,      // "R,E EMAIL_REQUIRED"
  kLogLoginSvcUnavailable = 50,   // "L,E SVC_UNAVAILABLE"
  kLogLoginWinWrongPass = 51,     // "L,E WIN_WRONG_PASS"
  kLogLoginThrottled = 52,        // "L,E THROTTLED": failed logins from one place, slowed down
  kLogOutputStalled = 53,         // "C,E OUTPUT_STALLED": a client that stopped reading its replies
  kLogAdminPortExposed = 54,      // "S,W ADMIN_PORT_EXPOSED": the plain admin port is reachable from elsewhere
  kLogWebOriginRefused = 55,      // "C,E WEB_ORIGIN_REFUSED": a page of another site tried the browser port
};

// Operation text of an event number; "unknown log str type" outside 1..55.
std::string_view LogEventText(int event);
// Header written once at the top of a new file of a kind (CR LF lines);
// empty for an unknown kind.
std::string LogFileHeader(int kind);
// "main_2024-03-05.log" etc. for the local date in `local`; empty for an
// unknown kind.
std::string LogFileName(int kind, const std::tm& local);
// The date of a file named exactly as this log names the files of a kind in
// own_kinds ("main_" + yyyy-mm-dd + ".log" etc.), as days since 1970-01-01;
// nullopt for every other name, an impossible date included.
std::optional<int64_t> OwnLogFileDay(std::string_view name, const std::vector<int>& own_kinds);
// Days since 1970-01-01 of the date in `local`.
int64_t LocalDayNumber(const std::tm& local);
// One event line without the CR LF.
std::string FormatLogLine(std::string_view address, const std::tm& local, int event,
                          std::string_view detail);

class TLogThread;

class TTarvoFileLog {
 public:
  // Current time; called by the reporting threads and the writer thread, so
  // it must be thread-safe. Injectable so tests can cross midnight.
  using TClock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::chrono::milliseconds kStopWait{10000};

  explicit TTarvoFileLog(TClock clock = {}, std::chrono::milliseconds stop_wait = kStopWait);
  // Asks the writer to stop and waits up to stop_wait for it to write what is
  // queued. A writer that does not finish in time is left to finish on its
  // own (it shares ownership of everything it touches).
  ~TTarvoFileLog();
  TTarvoFileLog(const TTarvoFileLog&) = delete;
  TTarvoFileLog& operator=(const TTarvoFileLog&) = delete;

  // Starts the writer for an existing directory. False when the directory is
  // empty or the log is already started.
  bool Start(const std::string& dir);
  bool Started() const { return started_.load(std::memory_order_acquire); }
  const std::string& Dir() const { return dir_; }

  // The LogMain / LogAdmin switches of the settings: events of a disabled
  // kind are dropped. Every kind starts enabled.
  void SetKindEnabled(int kind, bool enabled);
  bool KindEnabled(int kind) const;

  // Pruning (the LogKeepDays setting): with days above 0 the writer deletes
  // the day files of own_kinds whose date lies more than `days` days before
  // today, at start, at every change of the local date and after each call.
  // Only regular files named exactly as this log names them are touched;
  // 0 keeps every file. Safe before and after Start.
  void SetKeepDays(uint32_t days, std::vector<int> own_kinds);

  // Queues one event line. Does nothing before Start, for an unknown or
  // disabled kind. Safe from any thread.
  void AddEvent(int kind, int event, std::string_view detail, std::string_view address);

  // Waits until every line queued before the call has been handled by the
  // writer (written or dropped). False on time-out or when not started.
  bool Flush(std::chrono::milliseconds timeout);

 private:
  TClock clock_;
  std::chrono::milliseconds stop_wait_;
  std::string dir_;  // with a trailing '/'
  std::unique_ptr<TLogThread> thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> kind_enabled_[3] = {true, true, true};
  // For a writer started later; a running one has its own copy.
  uint32_t keep_days_ = 0;
  std::vector<int> keep_kinds_;
};

}  // namespace korvel
