// The messaging server's settings record and its two files beside the
// program: "KorvelSrv.ini" (general settings and the protocol limits) and
// "KorvelFtc.ini" (file-transfer settings, shared with the file-transfer
// server), plus the TLS certificate settings of "TarvoSsl/Certif/certif.ini".
//
// A record value-initialises to all zeros and empty texts: that is the
// state a server keeps when its settings file exists but cannot be read.
// Reading a missing file, section or key gives the defaults listed here.
// Texts are UTF-8; limits are unsigned 32-bit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/u_ft_marker.h"
#include "core/u_ini_file.h"
#include "core/u_tarvo_const.h"

namespace korvel {

inline constexpr char kServerIniName[] = "KorvelSrv.ini";
inline constexpr char kFtIniName[] = "KorvelFtc.ini";
inline constexpr char kCertifDir[] = "TarvoSsl/Certif/";
inline constexpr char kCertifIniName[] = "certif.ini";

inline constexpr char kGlobalSection[] = "Global";
inline constexpr char kServerSection[] = "Server";
inline constexpr char kFtSection[] = "FileTransferServer";
inline constexpr char kPgSection[] = "PostgreSQL";
inline constexpr char kPgWorkingSetAll[] = "all";
inline constexpr char kPgWorkingSetFirstUse[] = "first-use";
inline constexpr char kPgWorkingSetDefault[] = "first-use";
inline constexpr char kClusterSection[] = "Cluster";
inline constexpr char kCertificateSection[] = "Certificate";

// Keys read by a single program outside the settings record (the extension
// manager's keep-alive, the relay's log directory and counter day); named
// here so that a settings check knows them.
inline constexpr char kExtIdleSecsKey[] = "ExtKeepAliveSecs";
inline constexpr char kFtLogsDirKey[] = "LogsDir";
inline constexpr char kFtDayKey[] = "Day";

// The plain admin port carries the admin key in clear: by default only
// programs on the server's own machine reach it.
inline constexpr char kDefaultAdminBindAddress[] = "127.0.0.1";

inline constexpr uint32_t kDefaultPortWeb = 7080;
inline constexpr uint32_t kDefaultPortWebSSL = 7443;
// Pings more than an hour apart would keep no proxy's idle time-out quiet.
inline constexpr uint32_t kMaxWebPingSecs = 3600;

// "1.0.48.1" for kServerVersion.
std::string ServerVersionText(const TVersion& v);

// Bit 0 of the presence flags announced to clients: addresses are shown.
inline constexpr uint32_t kPresenceFlagShowIPs = 0x00000001;

// MaxSendQueue: four of the largest BEX by default, never less than one.
inline constexpr uint32_t kDefaultMaxSendQueue = 4 * (17 + 131072);
// TlsTickets: one per handshake by default (a resuming client gets a fresh
// one with each resumed handshake); each costs the server an encryption and
// a write on every TLS login.
inline constexpr uint32_t kDefaultTlsTickets = 1;
inline constexpr uint32_t kMaxTlsTickets = 8;
inline constexpr uint32_t kMinSendQueue = 17 + 131072;
// MaxClientsPerAddress of the relay.
inline constexpr uint32_t kDefaultFtClientsPerAddress = 16;

struct TUserDirectoryParams {
  uint32_t MaxAccNameLen = 0;  // a copy of TServerParams::MaxAccNameLen
  uint32_t MaxDetailsFieldLen = 0;
  uint32_t MaxAboutFieldLen = 0;
  bool AllowChangeSecEmail = false;
  bool AllowChangePassword = false;
  std::string SecureEmailPassChangeURL;

  friend bool operator==(const TUserDirectoryParams&, const TUserDirectoryParams&) = default;
};

// Section FileTransferServer of "KorvelFtc.ini".
struct TFileTransferParams {
  uint32_t MaxAccNameLen = 0;
  uint32_t MaxHostIPLen = 0;
  uint32_t MaxFileNameLen = 0;
  uint32_t MaxFilePathLen = 0;
  bool FileTransferEnabled = false;
  bool FTProxiedEnabled = false;
  std::string FTProxyHost;
  uint32_t FTProxyPort = 0;
  uint32_t FTProxyLimit = 0;  // MiB per day, 0 = no limit
  bool FTProxyLog = false;
  uint32_t MaxClientsCount = 0;
  uint64_t FTTodayTransfer = 0;  // bytes relayed today
  // Address the relay listens on; empty means every local address. Tests
  // and benchmarks set a loopback address.
  std::string BindAddress;
  // Most simultaneous relay connections from one address (an IPv6 /64
  // counts as one); 0 = no limit. Read, never written: set by hand.
  uint32_t MaxClientsPerAddress = 0;
  // The relay's own ft_ day logs older than this many days are deleted;
  // 0 = kept for ever. Read, never written: set by hand.
  uint32_t LogKeepDays = 0;

  friend bool operator==(const TFileTransferParams&, const TFileTransferParams&) = default;
};

// The protocol limits announced to clients.
struct TTarvoParams {
  uint32_t MaxGroupsCount = 0;
  uint32_t MaxGroupNameLen = 0;
  uint32_t MaxContactsCount = 0;
  uint32_t MaxContactAccNameLen = 0;  // a copy of TServerParams::MaxAccNameLen
  uint32_t MaxContactNameLen = 0;
  uint32_t MaxAuthReasonLen = 0;
  uint32_t ExtPropsPerItem = 0;  // constant 3 once read
  uint32_t ExtPropSize = 0;      // constant 1024 once read
  bool AutoRemoveAuth = false;
  uint32_t MaxNotesCount = 0;
  uint32_t MaxNoteNameLen = 0;
  uint32_t MaxNoteTextLen = 0;
  uint32_t MaxStatusNameLen = 0;
  uint32_t MaxStatusPicDescLen = 0;
  uint32_t MaxClientNameLen = 0;
  uint32_t MaxCapsCount = 0;
  uint32_t PresenceFlags = 0;     // computed from ShowClientsIPs
  uint32_t MaxMsgAccNameLen = 0;  // a copy of TServerParams::MaxAccNameLen
  uint32_t MaxMsgDataLen = 0;
  bool FastMultipleMsgs = false;
  TUserDirectoryParams UserDirectory;
  uint32_t MaxAvatarFileSize = 0;
  TFileTransferParams FileTransfer;
  uint32_t MaxTranspCountPerAcc = 0;

  friend bool operator==(const TTarvoParams&, const TTarvoParams&) = default;
};

struct TServerParams {
  TVersion ServerVersion{};
  bool ParamsReadOnly = false;
  std::string BaseDir;  // empty: "TarvoDB" beside the program
  uint32_t PortMain = 0;
  uint32_t PortMainOpt1 = 0;  // 0 = none
  uint32_t PortMainOpt2 = 0;
  uint32_t PortAdmin = 0;
  bool StartMain = false;
  bool StartAdmin = false;
  std::string CurAdminKey;
  bool AdminKeyChange = false;
  uint32_t AdminKeySecs = 0;
  uint32_t MaxClientsCount = 0;
  uint32_t LoggedInCount = 0;    // run time only
  uint32_t RegisteredCount = 0;  // run time only
  uint32_t AuthTimeout = 0;
  uint32_t PingPongSecs = 0;
  uint32_t MaxAccNameLen = 0;
  TTarvoParams TarvoParams;
  bool RegistrationEnabled = false;
  std::string RegistrationURL;
  std::string RegAllowedChars;
  std::string RegDisallowedFirst;
  std::string RegDisallowedLast;
  uint32_t RegMinAccNameLen = 0;
  std::string PassReminderURL;
  std::string LogsDir;  // empty: "TarvoLogs" beside the program
  bool LogMain = false;
  bool LogAdmin = false;
  bool ShowClientsIPs = false;
  bool DisableAntiFlood = false;
  bool ClearUsersClOnGenUpd = false;
  bool DisallowUpdGenCL = false;
  bool StartMainSSL = false;
  uint32_t PortMainSSL = 0;
  uint32_t PortMainOpt1SSL = 0;
  uint32_t PortMainOpt2SSL = 0;
  bool RegSecEmailRequired = false;
  bool WinDomainAuth = false;
  // The admin port over TLS (certificate of "certif.ini"), so that a key
  // typed on another machine does not cross the network in clear.
  bool StartAdminSSL = false;
  uint32_t PortAdminSSL = 0;
  // The user base syncs its journal before every confirmation instead of
  // within a second: no confirmed change is lost even when the power fails.
  bool JournalSyncEachChange = false;
  // The user database library: a file of the program directory (or an
  // absolute path). KrvBase32.so keeps the base in files of BaseDir;
  // KrvBasePg.so in PostgreSQL, with the settings below.
  std::string UserBaseLib;
  // [PostgreSQL]: a libpq connection string without the password, the file
  // holding the password (readable by the server's user only; empty: none,
  // libpq's PGPASSFILE still applies), and the longest a statement may run
  // before the change it carries is refused, in milliseconds.
  std::string PgConnInfo;
  std::string PgPasswordFile;
  uint32_t PgStatementTimeout = 0;
  // Which accounts the server holds in memory: "all" (read at start) or
  // "first-use" (each read the first time it is asked for, then kept; the
  // default, also for an empty or unknown value).
  std::string PgWorkingSet;
  // [Cluster]: several servers as one service (with KrvBasePg.so). NodeId
  // 0 runs alone. NodeHost and the NodePort* settings are where clients
  // redirected to this node connect (0: the port this node listens on);
  // NatsUrl is the broker that carries requests between nodes.
  uint32_t NodeId = 0;
  std::string NodeHost;
  uint32_t NodePort = 0;
  uint32_t NodePortSSL = 0;
  uint32_t NodePortWeb = 0;
  uint32_t NodePortWebSSL = 0;
  std::string NatsUrl;
  // Not a setting: the origins of the other nodes' browser ports, so that
  // the web client served by one node may follow a redirect to another
  // (kept by the server from the live nodes; WebOrigins, when set, rules).
  std::string ClusterWebOrigins;
  // Address the client listeners bind to; empty means every local address.
  // Tests and benchmarks set a loopback address.
  std::string BindAddress;
  // Address of the plain admin listener (the TLS one follows BindAddress);
  // empty means every local address.
  std::string AdminBindAddress;
  // Domain logins: the PAM service that checks them, and the account a
  // logon mapped to does not count (a shared guest identity).
  std::string DomainAuthService;
  std::string DomainAuthGuest;
  // The browser port (plain HTTP and WebSocket) and its TLS twin, on
  // BindAddress; 0 = off. The TLS one listens only with a usable
  // certificate of "certif.ini".
  uint32_t PortWeb = 0;
  uint32_t PortWebSSL = 0;
  // Origins of the pages allowed on the browser port, comma-separated
  // (u_web_origins.h); empty: only pages served by the port itself.
  std::string WebOrigins;
  // Seconds between WebSocket pings, so that proxies with an idle time-out
  // keep quiet sessions; 0 = none.
  uint32_t WebPingSecs = 0;
  // Reverse proxies whose X-Forwarded-For is believed, comma-separated
  // addresses and networks (u_address_list.h); empty: none.
  std::string TrustedProxies;
  // Bytes a connection may hold for its client (queued and being written)
  // before the server stops reading its requests until they drain. Read,
  // never written: set by hand.
  uint32_t MaxSendQueue = 0;
  // TLS 1.3 session tickets given with each handshake, for clients that
  // resume (browsers do; tarvo and the console do not); 0 = none. Read,
  // never written: set by hand.
  uint32_t TlsTickets = kDefaultTlsTickets;
  // The server's own main_ and admin_ day logs older than this many days
  // are deleted; 0 = kept for ever. Read, never written: set by hand.
  uint32_t LogKeepDays = 0;

  friend bool operator==(const TServerParams&, const TServerParams&) = default;
};

// The record as a missing settings file gives it.
TServerParams DefaultServerParams();
TFileTransferParams DefaultFtParams();

void RecomputePresenceFlags(TServerParams& params);
// Sets the account name limit and every copy of it, the file-transfer
// server's included.
void SetMaxAccNameLen(TServerParams& params, uint32_t len);

// Reads "KorvelSrv.ini" and "KorvelFtc.ini" of dir into params, with the
// adjustments of out-of-range values. A file that exists but cannot be read
// leaves its part of params as it was. Returns the outcome for
// "KorvelSrv.ini".
// With warnings, every value that cannot be read, is negative for an
// unsigned key or is out of range is named there with the value used
// instead, and so is every key of a known section that no program reads
// (with the closest known key when one is near); a file that is not a text
// settings file (binary content) is named and treated as unreadable.
TIniLoad ReadServerParams(const std::string& dir, TServerParams& params,
                          std::vector<std::string>* warnings = nullptr);

// Writes every setting back ("KorvelSrv.ini" readable by its owner only: it
// holds the admin key): ParamsReadOnly and ServerVersion into Global,
// the rest into Server of "KorvelSrv.ini"; then the file-transfer part into
// "KorvelFtc.ini" without the daily counter, raising the re-read marker.
// Other keys of the files stay. A file that exists but cannot be read is
// not overwritten. True when both files were saved.
bool WriteServerParams(const std::string& dir, TServerParams& params,
                       const std::string& marker = kFtReadMarkerName);

enum class TFtWriteForm {
  kSettings,     // the messaging server's: no FTTodayTransfer, raises the marker
  kWithCounter,  // the file-transfer server's: with FTTodayTransfer, no marker
};
bool WriteFtParams(const std::string& dir, const TFileTransferParams& ft, TFtWriteForm form,
                   const std::string& marker = kFtReadMarkerName);

// Reads section FileTransferServer of "KorvelFtc.ini" in dir, FTTodayTransfer
// included (0 when not a number). On kUnreadable ft is left as it was.
TIniLoad ReadFtParams(const std::string& dir, TFileTransferParams& ft,
                      std::vector<std::string>* warnings = nullptr);

// One boolean of file: false when the file does not exist, nullopt when it
// exists but cannot be read (the caller keeps what it had), else the value
// or def.
std::optional<bool> ReadIniBool(const std::string& section, const std::string& key, bool def,
                                const std::string& file);
// One text into file, keeping everything else in it. False on failure, and
// when the file exists but cannot be read. A private file is left readable
// by its owner only (see TIniFile::Save).
bool WriteIniString(const std::string& section, const std::string& key, const std::string& value,
                    const std::string& file, bool private_file = false);

// The TLS certificate settings. PrivKeyPass is a secret: never log it.
struct TCertificateSettings {
  std::string CertFile;
  std::string PrivKeyFile;
  std::string PrivKeyPass;
  bool Usable = false;  // both files exist
};
// Reads "TarvoSsl/Certif/certif.ini" beside the program; a file name without
// a directory part names a file in that Certif directory.
TCertificateSettings ReadCertificateSettings(const std::string& program_dir);

}  // namespace korvel
