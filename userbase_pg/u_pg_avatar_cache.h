// The avatars fetched or saved lately, bounded by their total size: a
// fetch of a picture in use costs no round trip. A picture is named by the
// digest of its bytes, so a cached one never goes out of date; one deleted
// meanwhile by another server is at worst served a little longer.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace korvel {

class TPgAvatarCache {
 public:
  explicit TPgAvatarCache(size_t max_bytes) : max_bytes_(max_bytes) {}

  // The picture under key, or null; a hit becomes the most recent.
  const std::string* Get(const std::string& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }

  void Put(const std::string& key, std::string data) {
    Erase(key);
    // A picture larger than the whole cache would only empty it.
    if (data.size() > max_bytes_) return;
    bytes_ += data.size();
    order_.emplace_front(key, std::move(data));
    index_[key] = order_.begin();
    while (bytes_ > max_bytes_) {
      bytes_ -= order_.back().second.size();
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  void Erase(const std::string& key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return;
    bytes_ -= it->second->second.size();
    order_.erase(it->second);
    index_.erase(it);
  }

  size_t bytes() const { return bytes_; }
  size_t size() const { return index_.size(); }

 private:
  using TEntry = std::pair<std::string, std::string>;  // key, picture
  size_t max_bytes_;
  size_t bytes_ = 0;
  std::list<TEntry> order_;  // most recent first
  std::unordered_map<std::string, std::list<TEntry>::iterator> index_;
};

}  // namespace korvel
