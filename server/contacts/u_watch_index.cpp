#include "server/contacts/u_watch_index.h"

#include <algorithm>

namespace korvel {

void TWatchIndex::Add(const std::string& watched_key, TTarvoClient* watcher) {
  std::vector<TTarvoClient*>& v = map_[watched_key];
  // A list holds an account at most once as a plain contact, but a caller
  // may register twice (a contact re-added): keep one entry.
  if (std::find(v.begin(), v.end(), watcher) != v.end()) return;
  v.push_back(watcher);
  if (listener_ != nullptr) listener_->WatchStarted(watched_key, *watcher);
}

void TWatchIndex::Remove(const std::string& watched_key, TTarvoClient* watcher) {
  auto it = map_.find(watched_key);
  if (it == map_.end()) return;
  std::vector<TTarvoClient*>& v = it->second;
  auto pos = std::find(v.begin(), v.end(), watcher);
  if (pos == v.end()) return;
  v.erase(pos);  // keeps the order of the others
  if (v.empty()) map_.erase(it);
  if (listener_ != nullptr) listener_->WatchEnded(watched_key, *watcher);
}

const std::vector<TTarvoClient*>* TWatchIndex::Watchers(std::string_view watched_key) const {
  auto it = map_.find(watched_key);
  return it == map_.end() ? nullptr : &it->second;
}

}  // namespace korvel
