// TWatchIndex: who lists whom. For every account key, the logged-in
// connections whose contact list holds that account. Presence changes,
// logins and disconnects reach exactly these watchers, so the cost of an
// event follows the number of connections it concerns, never the number
// of connections online.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvel {

class TTarvoClient;

// Told of every watch as it starts and ends (the routing between nodes
// registers watches of accounts homed elsewhere with their homes).
class TWatchListener {
 public:
  virtual void WatchStarted(const std::string& watched_key, TTarvoClient& watcher) = 0;
  virtual void WatchEnded(const std::string& watched_key, TTarvoClient& watcher) = 0;

 protected:
  ~TWatchListener() = default;
};

class TWatchIndex {
 public:
  void SetListener(TWatchListener* listener) { listener_ = listener; }
  void Add(const std::string& watched_key, TTarvoClient* watcher);
  void Remove(const std::string& watched_key, TTarvoClient* watcher);

  // The watchers of an account, in the order they started watching. The
  // vector may change while a caller acts on it: copy it first when the
  // action can add or remove watchers.
  const std::vector<TTarvoClient*>* Watchers(std::string_view watched_key) const;

  size_t WatchedCount() const { return map_.size(); }

 private:
  struct THash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<TTarvoClient*>, THash, std::equal_to<>> map_;
  TWatchListener* listener_ = nullptr;
};

}  // namespace korvel
