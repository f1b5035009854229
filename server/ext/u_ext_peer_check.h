// Who is at the other end of an accepted loopback connection: the extension
// port serves only the host processes this server started, so the owner of
// the peer's socket is looked up in /proc before a connection is served.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <asio/ip/tcp.hpp>

namespace korvel {

// The inode of the TCP socket whose local end is endpoint, from
// /proc/net/tcp (IPv4) or /proc/net/tcp6; nullopt when none is listed.
std::optional<uint64_t> SocketInodeOf(const asio::ip::tcp::endpoint& endpoint);

// True when process pid holds the socket with this inode among its
// descriptors (/proc/PID/fd links to "socket:[INODE]").
bool ProcessHoldsSocket(pid_t pid, uint64_t inode);

// The one of candidates that holds the peer end of socket, or nullopt.
std::optional<pid_t> PeerOwner(const asio::ip::tcp::socket& socket, std::span<const pid_t> candidates);

}  // namespace korvel
