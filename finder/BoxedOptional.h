// BoxedOptional<T>: an optional value kept on the heap (in a SlabAllocator block), with
// the value semantics of std::optional (copies copy the value, comparison compares
// values). It keeps rarely present, large members out of records that exist by the
// hundred thousand: a repository record holds its operation this way, so a snapshot of
// 100,000 repositories stays small.
//
// Not thread-safe for concurrent mutation, like any value; const use is safe to share.
//
//   BoxedOptional<FinderOperationStatus> operation;
//   operation = FinderOperationStatus{"keep", "running"};
//   if (operation) operation->stageDescription();
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "finder/SlabAllocator.h"

namespace velmora {

template <typename T>
class BoxedOptional {
 public:
  BoxedOptional() = default;
  BoxedOptional(std::nullopt_t) {}
  BoxedOptional(T value) : value_(makeSlabObject<T>(std::move(value))) {}
  BoxedOptional(const BoxedOptional& other) : value_(other.value_ ? makeSlabObject<T>(*other.value_) : nullptr) {}
  BoxedOptional(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(const BoxedOptional& other) {
    if (this != &other) value_.reset(other.value_ ? makeSlabObject<T>(*other.value_) : nullptr);
    return *this;
  }
  BoxedOptional& operator=(BoxedOptional&&) noexcept = default;
  BoxedOptional& operator=(std::nullopt_t) {
    value_.reset();
    return *this;
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  void reset() { value_.reset(); }
  // A fresh value in place of any held one, to be filled in.
  T& emplace() {
    value_.reset(makeSlabObject<T>());
    return *value_;
  }

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  friend bool operator==(const BoxedOptional& a, const BoxedOptional& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
  }

 private:
  std::unique_ptr<T, SlabDeleter<T>> value_;
};

}  // namespace velmora
