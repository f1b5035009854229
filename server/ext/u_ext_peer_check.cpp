/*
 * Finds which of a set of processes holds the other end of an accepted TCP connection. The peer
 * endpoint is looked up as a local address and port in the kernel's /proc/net/tcp and tcp6 tables
 * to get the socket inode. Each candidate's /proc/PID/fd links are then scanned for that inode.
 * The tables and descriptor lists are read fresh on every call, so the answer reflects the moment
 * of the check.
 */
#include "server/ext/u_ext_peer_check.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace korvel {

namespace {

// "0100007F:1F90": the address as the kernel prints it (each 32-bit word in
// host order) and the port in hexadecimal.
bool ParseProcAddress(const std::string& text, std::array<unsigned char, 16>& bytes, size_t& len,
                      uint16_t& port) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string hex = text.substr(0, colon);
  // 8 hex digits are an IPv4 address and 32 are an IPv6 one. Each 8-digit word is parsed as a
  // number and copied in host byte order, so on a little-endian host "0100007F" gives the bytes 7F
  // 00 00 01.
  if (hex.size() != 8 && hex.size() != 32) return false;
  len = hex.size() / 2;
  for (size_t w = 0; w < len / 4; ++w) {
    const uint32_t word = static_cast<uint32_t>(std::strtoul(hex.substr(w * 8, 8).c_str(), nullptr, 16));
    std::memcpy(bytes.data() + w * 4, &word, 4);
  }
  port = static_cast<uint16_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 16));
  return true;
}

}  // namespace

std::optional<uint64_t> SocketInodeOf(const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  // A v4-mapped IPv6 peer is reduced to plain IPv4 so it is compared in the same form the tcp
  // table lists it.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  std::array<unsigned char, 16> want{};
  size_t want_len = 0;
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    std::memcpy(want.data(), b.data(), 4);
    want_len = 4;
  } else {
    const auto b = address.to_v6().to_bytes();
    std::memcpy(want.data(), b.data(), 16);
    want_len = 16;
  }
  // A v4 peer of a dual-stack socket is listed in tcp6 in its mapped form.
  std::array<unsigned char, 16> mapped{};
  if (want_len == 4) {
    mapped[10] = mapped[11] = 0xFF;
    std::memcpy(mapped.data() + 12, want.data(), 4);
  }
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout;
      uint64_t inode = 0;
      if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      std::array<unsigned char, 16> got{};
      size_t len = 0;
      uint16_t port = 0;
      // From the peer's own side, its endpoint is the local column of its row; rows with another
      // port or with inode 0 are skipped.
      if (!ParseProcAddress(local, got, len, port) || port != endpoint.port() || inode == 0) continue;
      // Addresses of the same length compare bytewise. Otherwise only a 16-byte tcp6 row holding
      // the mapped form of a wanted IPv4 address matches.
      const bool same = len == want_len ? std::memcmp(got.data(), want.data(), len) == 0
                                        : len == 16 && want_len == 4 && got == mapped;
      if (same) return inode;
    }
  }
  return std::nullopt;
}

bool ProcessHoldsSocket(pid_t pid, uint64_t inode) {
  if (pid <= 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    // readlink writes no terminator, so only the first n bytes are compared.
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target));
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == want) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

std::optional<pid_t> PeerOwner(const asio::ip::tcp::socket& socket, std::span<const pid_t> candidates) {
  asio::error_code ec;
  const asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  const std::optional<uint64_t> inode = SocketInodeOf(peer);
  if (!inode) return std::nullopt;
  for (pid_t pid : candidates) {
    if (ProcessHoldsSocket(pid, *inode)) return pid;
  }
  return std::nullopt;
}

}  // namespace korvel
