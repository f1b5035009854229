// The presence scenarios of korvel-load: contact lists among the simulated
// users, and how fast the server tells watchers of a status change.
//
//   korvel-load presence-prepare --connections 2000 --opt dir=SERVER_DIR
//       (server stopped) adds the accounts and their contact lists to the
//       user database in SERVER_DIR/TarvoDB through KrvBase32.so
//   korvel-load presence --connections 2000 --port N
//       (server running) logs every user in and activates presence, then
//       measures the fan-out of one user's status change to its watchers,
//       and the status changes per second the server sustains
//
// Scenario options (--opt KEY=VALUE, the same for both steps):
//   min=50 max=200   contacts per list, among the other simulated users
//   watchers=1000    how many users list user 0 (the probe's subject)
//   seed=1           the contact lists are a pure function of the options
//   repeat=9         probe repetitions (the median is reported)
//   rates=250,500,...  churn rates to try, changes per second, in order
//   seconds=5        duration of each churn step
//   server-pid=PID[,PID...]   report the server's CPU use during each churn step
//                    (several nodes' added up)
//   dir=PATH base=PATH  presence-prepare: the server's program directory,
//                       the user database library (PATH/KrvBase32.so)
//
// Every contact is authorised and of privacy type 0, so each status change
// of a user reaches every user that lists it. A change carries "tag:ns" as
// its status name, the sender's CLOCK_MONOTONIC time; the receiving worker
// takes the delay from it on arrival.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/load/load_worker.h"

namespace korvel {

// One worker's answer line: its first word and its key=value pairs.
struct TWorkerReply {
  std::string word;
  std::map<std::string, std::string> values;
  uint64_t Num(const std::string& key) const;
  int64_t SignedNum(const std::string& key) const;
};

// Every worker answered with this word.
bool AllAnswered(const std::vector<std::optional<TWorkerReply>>& answers, std::string_view word);
// KEY summed over the workers' answers.
uint64_t Sum(const std::vector<std::optional<TWorkerReply>>& answers, const std::string& key);

// One answer line of a worker: a word, then KEY=VALUE tokens.
TWorkerReply ParseWorkerReply(std::string_view line);

// CPU seconds a process has used so far (user and system), from /proc;
// nothing without a process.
std::optional<double> ProcessCpuSeconds(uint64_t pid);
// The same added up over several processes (the nodes of one service);
// nothing when the list is empty or one of them is gone.
std::optional<double> ProcessCpuSeconds(const std::vector<uint64_t>& pids);

// What a scenario's run gets from the coordinator.
struct TScenarioRun {
  const TLoadSettings& settings;
  uint32_t first = 0;        // number of the first account
  uint32_t connections = 0;  // accounts, one connection each
  const std::vector<std::string>& options;  // "KEY=VALUE"
  // Sends a command line to every worker and waits for one answer from
  // each (nothing where a worker did not answer in time).
  std::function<std::vector<std::optional<TWorkerReply>>(std::string_view)> broadcast;
};

int RunPresencePrepare(const TScenarioRun& run);
int RunPresenceMeasure(const TScenarioRun& run);
std::unique_ptr<TLoadScenario> MakePresenceScenario();

// ---- The contact lists (shared by both steps and the workers) ----------------

struct TPresenceShape {
  uint32_t users = 0;
  uint32_t min_contacts = 50;
  uint32_t max_contacts = 200;
  uint32_t hub_watchers = 1000;  // users 1..hub_watchers list user 0
  uint64_t seed = 1;
};

struct TPresenceGraph {
  std::vector<std::vector<uint32_t>> lists;  // by user: the users it lists
  std::vector<uint32_t> watchers;            // by user: how many lists hold it
};

// Users are numbered from 0 (account first + i). User 0 is listed by
// exactly hub_watchers users; every list holds min..max distinct others.
TPresenceGraph BuildPresenceGraph(const TPresenceShape& shape);

}  // namespace korvel
