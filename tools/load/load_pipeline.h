// The pipelining scenario of korvel-load: clients that send requests and
// never read the answers, and what they cost the server.
//
//   korvel-load register --connections 8 --admin-key KEY --port N
//   korvel-load pipeline --connections 8 --port N --server-pid PID
//       logs the accounts in (account 0 also sets a picture as its avatar),
//       has every connection but the last send `requests` avatar fetches in
//       one go and read nothing, then reports the server's resident memory
//       per such connection once it has had `settle` seconds to take them;
//       the last connection measures ping round trips before and during.
//
// Options (--opt KEY=VALUE): requests=3000 (per connection), picture=32000
// (avatar bytes, 64 up to the server's limit), settle=3 (seconds), pings=50.
//
// Runs in the coordinator with blocking sockets of its own (the workers'
// event loop reads every connection, which is what this scenario must not
// do). Every wait is bounded by the run's deadline.
#pragma once

#include "tools/load/load_presence.h"

namespace korvel {

int RunPipelineLoad(const TScenarioRun& run, uint64_t server_pid);

}  // namespace korvel
