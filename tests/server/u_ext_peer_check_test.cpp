/*
 * Tests finding which process owns the other end of a loopback TCP connection. SocketInodeOf finds
 * the inode of the socket bound to an endpoint, ProcessHoldsSocket checks whether a given pid
 * holds that inode, and PeerOwner searches only the candidate pids it is given for the holder of
 * an accepted socket's peer.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "server/ext/u_ext_peer_check.h"

namespace korvel {
namespace {

struct LoopbackPair {
  asio::io_context io;
  // Port 0 lets the system pick a free port; the constructor then connects and accepts at once, so
  // both ends belong to this process.
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::ip::tcp::socket client{io};
  asio::ip::tcp::socket accepted{io};
  LoopbackPair() {
    client.connect(acceptor.local_endpoint());
    acceptor.accept(accepted);
  }
};

TEST(ExtPeerCheck, FindsTheSocketOfThisProcessForItsPidOnly) {
  LoopbackPair pair;
  const auto inode = SocketInodeOf(pair.client.local_endpoint());
  ASSERT_TRUE(inode.has_value());
  EXPECT_TRUE(ProcessHoldsSocket(getpid(), *inode));
  EXPECT_FALSE(ProcessHoldsSocket(getppid(), *inode));
  // Pid 0 is never reported as a holder.
  EXPECT_FALSE(ProcessHoldsSocket(0, *inode));

  const pid_t self[] = {getpid()};
  const pid_t others[] = {getppid(), 1};
  EXPECT_EQ(PeerOwner(pair.accepted, self), getpid());
  // When no candidate holds the peer socket, the result is empty rather than some other pid.
  EXPECT_FALSE(PeerOwner(pair.accepted, others).has_value());
}

}  // namespace
}  // namespace korvel
