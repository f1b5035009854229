// What the nodes of one service know of each other. Several KorvelSrv32
// processes share one user base in PostgreSQL; each is a node with a lease
// there, and every account has one home node among the live ones. These
// records cross the user base library's flat interface, so they hold only
// fixed-size fields.
#pragma once

#include <cstdint>

namespace korvel {

constexpr uint32_t kNodeHostUnits = 256;  // UTF-16 units, zero-terminated

// What a node tells the user base about itself: its id and how clients
// reach it (a port of 0 is not offered).
struct TNodeIdentity {
  uint32_t NodeId = 0;
  char16_t Host[kNodeHostUnits] = {};
  uint32_t PortPlain = 0;
  uint32_t PortTls = 0;
  uint32_t PortWeb = 0;
  uint32_t PortWebTls = 0;
};

// A live node as the membership sees it.
struct TNodeInfo : TNodeIdentity {
  uint32_t Epoch = 0;       // grows each time the node joins again
  int64_t LeaseAgeMs = 0;   // since its last renewal, by the database's clock
  uint32_t Online = 0;      // logged-in accounts it last reported
  bool Self = false;        // the node asking
};

// One logged-in account of the service as its node last wrote it (several
// nodes sharing one user base). Texts are zero-terminated UTF-16, cut to
// fit.
constexpr uint32_t kSessionNameUnits = 256;
constexpr uint32_t kSessionTextUnits = 64;
struct TSessionInfo {
  char16_t Account[kSessionNameUnits] = {};  // lower-cased
  uint32_t NodeId = 0;
  uint32_t Status = 0;
  double LoginTime = 0;  // day count, as TTarvoUser dates
  char16_t Address[kSessionTextUnits] = {};
  char16_t ClientName[kSessionTextUnits] = {};
  uint8_t ClientVersion[8] = {};  // as the client sent it
  bool HasClientVersion = false;
};

}  // namespace korvel
