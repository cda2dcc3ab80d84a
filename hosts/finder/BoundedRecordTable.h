// BoundedRecordTable: a map from text keys to values that holds at most `capacity`
// keys; adding one more evicts the oldest key. What a client asked about (badges, menus)
// is kept in these, so a client that asks about ever more paths costs bounded memory.
//
// Not thread-safe; owned by one client on the server's loop.
//
//   BoundedRecordTable<int> table(2);
//   table.insert("a", 1); table.insert("b", 2); table.insert("c", 3);  // "a" evicted
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora {

template <typename Value>
class BoundedRecordTable {
 public:
  explicit BoundedRecordTable(std::size_t capacity) : capacity_(capacity) {}

  // Inserts or replaces; a new key beyond the capacity evicts the oldest one. The reference
  // stays valid until its key is evicted or erased.
  Value& insert(std::string_view key, Value value) {
    auto it = records_.find(key);
    if (it != records_.end()) {
      it->second = std::move(value);
      return it->second;
    }
    while (records_.size() >= capacity_ && !order_.empty()) {
      records_.erase(order_.front());
      order_.pop_front();
    }
    order_.emplace_back(key);
    return records_.emplace(std::string(key), std::move(value)).first->second;
  }

  // Looked up without copying the key.
  Value* find(std::string_view key) {
    auto it = records_.find(key);
    return it == records_.end() ? nullptr : &it->second;
  }

  template <typename Predicate>
  void retainIf(Predicate keep) {
    std::erase_if(records_, [&](const auto& record) { return !keep(record.first); });
    // order_ holds exactly the keys of records_, oldest first.
    std::erase_if(order_, [&](const std::string& key) { return records_.find(key) == records_.end(); });
  }

  auto begin() { return records_.begin(); }
  auto end() { return records_.end(); }
  std::size_t size() const { return records_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };

  std::size_t capacity_;
  std::unordered_map<std::string, Value, Hash, std::equal_to<>> records_;
  std::deque<std::string> order_;  // keys, oldest first
};

}  // namespace velmora
