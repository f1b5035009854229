/*
 * Runs the extension host. Start loads the library and connects, and Run polls the single
 * connection socket and drives the library's periodic call. The connection's handlers feed
 * OnPacket, which routes each packet by type: to the hello, instance and settings handlers, or to
 * the transport or plugin relay for the library's kind. running_ is the shared stop flag: OnEnded
 * and a refused hello clear it, and both Start and Run check it. The hello reply must arrive
 * before parameters are published and before the proxy file is read or the plugin object is
 * created.
 */
#include "exthost/u_ext_client.h"

#include <poll.h>
#include <sys/stat.h>

#include <charconv>

#include "core/u_ext_const.h"
#include "core/u_program_dir.h"
#include "core/u_tarvo_utils.h"
#include "core/u_wtld_reader.h"
#include "exthost/u_ext_params.h"

namespace korvel::exthost {

namespace {

// Run schedules each next call this far after the previous Tick returns.
constexpr auto kTickPeriod = std::chrono::milliseconds(KRV_EXT_TICK_MS);

// Only a regular file counts; stat follows symbolic links, so a link to a regular file passes.
bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Strips only spaces and tabs, so " 5000\t" still parses; any other whitespace makes ParsePort
// fail.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The lambda captures only this. connection_ is declared after transport_, so it must be
// constructed before the transport first calls the lambda.
TExtClient::TExtClient()
    : transport_(library_, server_,
                 [this](uint16_t type, uint16_t subtype, bool flush, uint32_t request_id, std::string_view data) {
                   connection_.SendBex(type, subtype, flush, request_id, data);
                 }),
      plugin_(library_, server_) {
  // Connection events return through these three handlers; the end code and text are ignored and
  // only stop the loop.
  connection_.SetHandlers({
      .on_connected = [this] { OnConnected(); },
      .on_packet = [this](const TBexView& bex) { OnPacket(bex); },
      .on_ended = [this](int, const std::string&) { OnEnded(); },
  });
}

// The stem is the name up to its last dot, or the whole name when it has none: foo.so yields
// program_dir, TarvoExt, foo and foo.so joined in that order.
std::string TExtClient::LibraryPath(const std::string& program_dir, const std::string& file_name) {
  const size_t dot = file_name.rfind('.');
  const std::string stem = dot == std::string::npos ? file_name : file_name.substr(0, dot);
  return JoinPath(JoinPath(JoinPath(program_dir, "TarvoExt"), stem), file_name);
}

int64_t TExtClient::ParsePort(std::string_view text) {
  text = Trim(text);
  int64_t value = -1;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so end must reach the end of the text: "80x", an
  // empty text and a value beyond int64_t all give -1. A leading minus parses to a negative
  // number, which Start rejects.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return -1;
  return value;
}

bool TExtClient::Start(const std::vector<std::string>& words, const std::string& program_dir) {
  if (words.size() < 2) return false;
  const int64_t port = ParsePort(words[1]);
  if (port <= 0) return false;
  const std::string path = LibraryPath(program_dir, words[0]);
  if (!FileExists(path) || !library_.LoadLibrary(path)) return false;
  library_path_ = path;
  // running_ is set before Connect; the trailing check makes Start fail if OnEnded has already
  // cleared it during Connect.
  running_ = true;
  next_tick_ = std::chrono::steady_clock::now() + kTickPeriod;
  // The extension port listens on the loopback interface only.
  return connection_.Connect("localhost", std::to_string(port)) && running_;
}

void TExtClient::Run() {
  while (running_ && connection_.Fd() >= 0) {
    // Without a timer, the one-second timeout only bounds how long a cleared running_ goes
    // unnoticed. With one, poll waits until the next tick is due, clamped to 0 when it is overdue.
    int timeout_ms = 1000;
    if (library_.NeedTimer()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          next_tick_ - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd p{connection_.Fd(), POLLIN, 0};
    // A poll error or a timeout (n <= 0) reads nothing and falls through to the tick check.
    const int n = poll(&p, 1, timeout_ms);
    if (n > 0) connection_.OnReadable();
    // running_ is checked again because the packet just read may have ended the connection.
    if (running_ && library_.NeedTimer() && std::chrono::steady_clock::now() >= next_tick_) {
      library_.Tick();
      // The next period starts once the calls are done.
      next_tick_ = std::chrono::steady_clock::now() + kTickPeriod;
    }
  }
}

void TExtClient::Send(uint16_t type, uint16_t subtype, uint32_t request_id, std::string_view data) {
  connection_.SendBex(type, subtype, /*flush=*/true, request_id, data);
}

void TExtClient::OnConnected() {
  const TExtensionInfo& info = library_.Info();
  // The hello carries wTLD 1 with the extension's kind and wTLD 2 with its raw UUID bytes.
  std::string data = MakeWtld(1, WordToBytes(info.ExtType));
  AppendWtld(data, 2, std::string_view(reinterpret_cast<const char*>(info.ExtUUID), sizeof info.ExtUUID));
  Send(kBexExtCommon, kExtHello, 0, data);
}

void TExtClient::OnEnded() { running_ = false; }

void TExtClient::OnPacket(const TBexView& bex) {
  switch (bex.type) {
    case kBexCommon:
      // The pong echoes the ping's request id and carries no data.
      if (bex.subtype == kCommonPing) Send(kBexCommon, kCommonPong, bex.request_id, {});
      break;
    case kBexExtCommon:
      switch (bex.subtype) {
        case kExtHelloReply: OnHelloReply(bex); break;
        case kExtInstanceOpen: OnInstanceOpen(bex); break;
        case kExtInstanceClose: OnInstanceClose(bex); break;
        case kExtSettingsChanged:
          // Changed settings matter only to transports, which reread their proxy file.
          if (library_.Kind() == KRV_EXT_TYPE_TRANSPORT) ReadProxy();
          break;
        default: break;
      }
      break;
    case kBexExtTransport:
      // Relay traffic is dropped unless it matches the kind of the loaded library.
      if (library_.Kind() == KRV_EXT_TYPE_TRANSPORT) transport_.OnServerMessage(bex);
      break;
    case kBexExtPlugin:
      if (library_.Kind() == KRV_EXT_TYPE_PLUGIN) plugin_.OnServerMessage(bex);
      break;
    default: break;
  }
}

void TExtClient::OnHelloReply(const TBexView& bex) {
  const TWtldFields f(bex.data, TWtldWidth::kAtLeast);
  // No result counts as a refusal.
  const uint16_t result = f.IntOr<uint16_t>(1, 0xFFFF);
  // The directories and the avatar size are taken before the result is checked, so they are set
  // even when the server refuses.
  if (f.Has(2)) server_.base_dir = f.Text(2);
  if (f.Has(3)) server_.log_dir = f.Text(3);
  f.Int(4, server_.max_avatar_size);
  if (result != 0) {
    running_ = false;
    connection_.Disconnect();
    return;
  }
  connection_.SetLoggedIn();
  // The library's directory with its trailing '/'. For a path with no '/', rfind gives npos and
  // npos + 1 wraps to 0, leaving an empty string.
  const std::string dir = library_path_.substr(0, library_path_.rfind('/') + 1);
  Send(kBexExtCommon, kExtParams, 0, BuildExtParams(library_.Info(), dir));
  if (library_.Kind() == KRV_EXT_TYPE_TRANSPORT) {
    ReadProxy();
  } else if (library_.Kind() == KRV_EXT_TYPE_PLUGIN) {
    // The plugin object is created only after login, and a failure here is not reported to the
    // server.
    library_.CreatePlugin(plugin_.ToC());
  }
}

void TExtClient::OnInstanceOpen(const TBexView& bex) {
  if (library_.Kind() != KRV_EXT_TYPE_TRANSPORT) return;
  const TWtldFields f(bex.data, TWtldWidth::kAtLeast);
  TMoreInfoCopy more;
  more.client_code = f.U16(1);
  more.client_name = f.Text(2);
  f.Int(3, more.client_version);
  more.client_text1 = f.Text(4);
  TOptionListCopy options;
  const uint32_t id = library_.OpenInstance(more, transport_.ToC(), options);
  // A result word of 0 means opened and 1 means failed; the id and any published option list
  // follow only on success.
  std::string data = MakeWtld(1, WordToBytes(id != 0 ? 0 : 1));
  if (id != 0) {
    AppendWtld(data, 2, DWordToBytes(id));
    if (options.Published()) AppendWtld(data, 3, options.Encode());
  }
  Send(kBexExtCommon, kExtInstanceOpened, 0, data);
}

void TExtClient::OnInstanceClose(const TBexView& bex) {
  const uint32_t id = TWtldFields(bex.data, TWtldWidth::kAtLeast).U32(1);
  const TCloseResult result = library_.CloseInstance(id);
  std::string data = MakeWtld(1, WordToBytes(static_cast<uint16_t>(result)));
  // The id is echoed even when CloseInstance does not know it; the result word tells kClosed,
  // kUnknown and kFailed apart.
  AppendWtld(data, 2, DWordToBytes(id));
  Send(kBexExtCommon, kExtInstanceClosed, 0, data);
}

void TExtClient::ReadProxy() {
  // TarvoExt/NAME/NAME.so -> TarvoExt/_ExtCfgs/UUIDHEX.ini
  std::string dir = library_path_.substr(0, library_path_.rfind('/'));
  // The first cut drops the file name and the second drops the library's own directory but keeps
  // the '/', so .../TarvoExt/foo/foo.so becomes .../TarvoExt/.
  dir = dir.substr(0, dir.rfind('/') + 1);
  const TExtensionInfo& info = library_.Info();
  const std::string hex =
      BytesToHex(std::string_view(reinterpret_cast<const char*>(info.ExtUUID), sizeof info.ExtUUID));
  transport_.ReadProxy(JoinPath(JoinPath(dir, "_ExtCfgs"), hex + ".ini"));
}

}  // namespace korvel::exthost
