// A small least-recently-used map from session identifier to a shared value.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace quorvan::agent {

template <typename T>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

  // The entry, moved to the most recently used end; nullptr when absent.
  std::shared_ptr<T> get(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.end(), order_, it->second);
    return it->second->second;
  }

  // Inserts at the most recently used end; returns the evicted key, if any.
  std::optional<std::string> put(const std::string& key, std::shared_ptr<T> value) {
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.end(), order_, it->second);
      return std::nullopt;
    }
    order_.emplace_back(key, std::move(value));
    index_[key] = std::prev(order_.end());
    if (order_.size() <= capacity_) return std::nullopt;
    std::string evicted = order_.front().first;
    index_.erase(evicted);
    order_.pop_front();
    return evicted;
  }

  bool contains(const std::string& key) const { return index_.count(key) > 0; }
  std::size_t size() const { return order_.size(); }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<T>>;
  std::size_t capacity_;
  std::list<Entry> order_;
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace quorvan::agent
