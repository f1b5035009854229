/*
 * Builds listener lists from the server and relay settings and compares every pair for port
 * clashes. It probes each address and port by binding a real socket, and judges directories with
 * stat and access. TSettingsPrinter carries the current section and a first-file flag between
 * calls. TCheckReport counts warnings and errors until Finish sums them into an exit code.
 */
#include "core/u_settings_list.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <asio/ip/address.hpp>

namespace korvel {
namespace {

// Empty text and the wildcard literals of both families mean every local address; "[::]" is
// matched in its bracketed written form.
bool AnyAddress(const std::string& a) { return a.empty() || a == "0.0.0.0" || a == "::" || a == "[::]"; }

// A wildcard on either side overlaps anything; otherwise the two texts must match exactly.
bool AddressesOverlap(const std::string& a, const std::string& b) {
  return AnyAddress(a) || AnyAddress(b) || a == b;
}

// Trailing slashes go first, so "/a/b/" yields "/a"; a bare name yields "." and a top-level entry
// yields "/".
std::string ParentOf(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  const size_t slash = d.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : d.substr(0, slash);
}

}  // namespace

std::vector<TListenerPort> ServerListeners(const TServerParams& p) {
  std::vector<TListenerPort> out;
  auto add = [&](const char* what, uint32_t port) { out.push_back({what, p.BindAddress, port}); };
  if (p.StartMain) {
    add("PortMain", p.PortMain);
    if (p.PortMainOpt1 != 0) add("PortMainOpt1", p.PortMainOpt1);
    if (p.PortMainOpt2 != 0) add("PortMainOpt2", p.PortMainOpt2);
  }
  if (p.StartMainSSL) {
    add("PortMainSSL", p.PortMainSSL);
    if (p.PortMainOpt1SSL != 0) add("PortMainOpt1SSL", p.PortMainOpt1SSL);
    if (p.PortMainOpt2SSL != 0) add("PortMainOpt2SSL", p.PortMainOpt2SSL);
  }
  // The browser ports have no switch: 0 is off. The TLS one is listed
  // whether or not a certificate lets it start, as PortMainSSL is.
  if (p.PortWeb != 0) add("PortWeb", p.PortWeb);
  if (p.PortWebSSL != 0) add("PortWebSSL", p.PortWebSSL);
  if (p.StartAdmin) out.push_back({"PortAdmin", p.AdminBindAddress, p.PortAdmin});
  if (p.StartAdminSSL) add("PortAdminSSL", p.PortAdminSSL);
  return out;
}

std::vector<TListenerPort> FtListeners(const TFileTransferParams& f) {
  // Port 0 opens no listener, so it cannot clash with one.
  if (!f.FileTransferEnabled || !f.FTProxiedEnabled || f.FTProxyPort == 0) return {};
  return {{"FTProxyPort", f.BindAddress, f.FTProxyPort}};
}

std::vector<std::string> PortConflicts(const std::vector<TListenerPort>& l) {
  std::vector<std::string> out;
  // Each unordered pair is compared once (j starts after i), so three listeners on one port give
  // three lines.
  for (size_t i = 0; i < l.size(); ++i) {
    for (size_t j = i + 1; j < l.size(); ++j) {
      if (l[i].port != l[j].port || !AddressesOverlap(l[i].address, l[j].address)) continue;
      out.push_back(l[i].what + " and " + l[j].what + " both use port " + std::to_string(l[i].port));
    }
  }
  return out;
}

bool IsIpAddress(const std::string& text) {
  asio::error_code ec;
  // Only IPv4 and IPv6 literals parse; a host name such as "localhost" fails here.
  asio::ip::make_address(text, ec);
  return !ec;
}

bool IsLoopbackAddress(const std::string& text) {
  asio::error_code ec;
  const asio::ip::address a = asio::ip::make_address(text, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  }
  return a.is_loopback();
}

std::string BindProblem(const std::string& address, uint32_t port) {
  // Above 65535 the cast to uint16_t below would wrap to another port, e.g. 65536 to 0.
  if (port > 0xFFFF) return "not a port number";
  asio::error_code ec;
  const asio::ip::address a = asio::ip::make_address(AnyAddress(address) ? "127.0.0.1" : address, ec);
  if (ec) return "\"" + address + "\" is not an IP address";
  sockaddr_storage sa{};
  socklen_t len = 0;
  if (a.is_v4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    const auto bytes = a.to_v4().to_bytes();
    std::memcpy(&v4->sin_addr, bytes.data(), bytes.size());
    len = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    const auto bytes = a.to_v6().to_bytes();
    std::memcpy(&v6->sin6_addr, bytes.data(), bytes.size());
    // Keeps the scope of a link-local address such as fe80::1%eth0, so bind targets that same
    // interface.
    v6->sin6_scope_id = a.to_v6().scope_id();
    len = sizeof *v6;
  }
  const int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  // As the listeners do, so that a port in TIME_WAIT is no problem.
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int rc = bind(fd, reinterpret_cast<const sockaddr*>(&sa), len);
  // errno is saved before close, which may overwrite it.
  const int err = errno;
  close(fd);
  if (rc == 0 || err == EADDRINUSE) return "";
  return std::strerror(err);
}

std::string AdminExposureWarning(const TServerParams& p) {
  if (!p.StartAdmin || IsLoopbackAddress(p.AdminBindAddress)) return "";
  if (!p.AdminBindAddress.empty() && !IsIpAddress(p.AdminBindAddress)) return "";  // it cannot listen at all
  // An empty address binds every address, so the warning names that instead of an empty string.
  const std::string where = p.AdminBindAddress.empty() ? "every address" : p.AdminBindAddress;
  return "the plain admin port " + std::to_string(p.PortAdmin) + " listens on " + where +
         ": other machines can reach it and the admin key crosses the network in clear; set AdminBindAddress=" +
         kDefaultAdminBindAddress + " (and StartAdminSSL=1 for administration from elsewhere)";
}

std::string DirectoryProblem(const std::string& dir, bool created_when_missing) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (!created_when_missing) return "does not exist";
    // Created with its missing parents: the nearest one that exists decides.
    std::string parent = ParentOf(dir);
    while (parent != "/" && parent != "." && stat(parent.c_str(), &st) != 0) parent = ParentOf(parent);
    // The loop stops without stat-ing "/" or ".", so the nearest existing ancestor is stat-ed
    // again here before it is judged.
    if (stat(parent.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return "cannot be created: " + parent + " is a file";
    // Creating the first missing level needs write and search permission on that ancestor.
    if (access(parent.c_str(), W_OK | X_OK) != 0) return "does not exist and cannot be created in " + parent;
    return "";
  }
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  // access judges by the real user, the one running the check.
  if (access(dir.c_str(), W_OK | X_OK) != 0) return "is not writable";
  return "";
}

TIniLoad LoadSettingsFile(const std::string& path, TIniFile& ini) {
  const TIniLoad load = ini.Load(path);
  // A file that loaded but holds control characters is reported as unreadable; every other outcome
  // passes through unchanged.
  return load == TIniLoad::kLoaded && ini.HasControlCharacters() ? TIniLoad::kUnreadable : load;
}

std::string SecretShown(const std::string& value) { return value.empty() ? "(empty)" : "(set)"; }

void TSettingsPrinter::File(const std::string& comment) {
  // Every file comment after the first is preceded by a blank line.
  std::fprintf(out_, "%s; %s\n", first_file_ ? "" : "\n", comment.c_str());
  first_file_ = false;
  // Clearing the section makes the next file print its first header even when the section name
  // repeats.
  section_.clear();
}

void TSettingsPrinter::operator()(const char* section, const char* key, const std::string& value) {
  // Consecutive keys of one section share one header; returning to an earlier section prints its
  // header again.
  if (section_ != section) {
    section_ = section;
    std::fprintf(out_, "[%s]\n", section);
  }
  std::fprintf(out_, "%s=%s\n", key, value.c_str());
}

void TCheckReport::Warn(const std::string& text) {
  ++warnings_;
  std::fprintf(err_, "%s: warning: %s\n", program_, text.c_str());
}

void TCheckReport::Error(const std::string& text) {
  ++errors_;
  std::fprintf(err_, "%s: error: %s\n", program_, text.c_str());
}

int TCheckReport::Finish() {
  std::fprintf(err_, "%s: %d error%s, %d warning%s\n", program_, errors_, errors_ == 1 ? "" : "s", warnings_,
               warnings_ == 1 ? "" : "s");
  // Flushes every stream so all report lines and printed settings are out before the caller exits
  // with the returned code.
  std::fflush(nullptr);
  return errors_ == 0 ? 0 : 1;
}

}  // namespace korvel
