// BasicCompactString<Bytes>: an owned text in a fixed number of bytes that keeps up to
// Bytes - 1 bytes in place and longer texts on the heap; CompactOptionalString<Bytes> is
// the same with an absent state, in the same bytes. A status file holds up to 100,000
// repository records, read again at every change: kept in place, their ids ("owner/name",
// nearly always under 32 bytes), state words and local kinds cost no allocation, and the
// records stay about half the size they would be with std::string and std::optional.
//
// CompactString (32 bytes, 31 in place) is the usual size.
//
// Value types (copies copy the text); read as a std::string_view, compare with any text
// (an optional also with std::nullopt and std::optional<std::string>). Not thread-safe
// for concurrent mutation, like any value; const use may be shared.
//
//   CompactString id = "owner/name";
//   std::string_view text = id;
//   CompactOptionalString<16> kind;  // absent
//   kind = "adopted";
//   if (kind && *kind == "adopted") ...
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "finder/SlabAllocator.h"

namespace velmora {

template <std::size_t Bytes>
class CompactOptionalString;

template <std::size_t Bytes>
class BasicCompactString {
  static_assert(Bytes >= 16 && Bytes <= 128 && Bytes % sizeof(std::size_t) == 0);

 public:
  static constexpr std::size_t kInPlace = Bytes - 1;

  BasicCompactString() noexcept { setInPlaceSize(0); }
  BasicCompactString(std::string_view text) {
    setInPlaceSize(0);
    assign(text);
  }
  BasicCompactString(const char* text) : BasicCompactString(std::string_view(text)) {}
  BasicCompactString(const std::string& text) : BasicCompactString(std::string_view(text)) {}
  BasicCompactString(const BasicCompactString& other) : BasicCompactString(other.view()) {}
  BasicCompactString(BasicCompactString&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.setInPlaceSize(0);
  }
  ~BasicCompactString() { release(); }

  BasicCompactString& operator=(const BasicCompactString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  BasicCompactString& operator=(BasicCompactString&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.setInPlaceSize(0);
    }
    return *this;
  }
  BasicCompactString& operator=(std::string_view text) { return assign(text); }
  BasicCompactString& operator=(const char* text) { return assign(text); }
  BasicCompactString& operator=(const std::string& text) { return assign(text); }

  // Replaces the text; `text` may view this string's own bytes.
  BasicCompactString& assign(std::string_view text) {
    // The text may lie in this string's own place or heap block, which the writes below
    // overwrite or free: such a text is copied first.
    const char* own = reinterpret_cast<const char*>(bytes_);
    const bool aliased = onHeap() || (!text.empty() && text.data() >= own && text.data() < own + sizeof bytes_);
    if (text.size() <= kInPlace && !aliased) {
      release();
      copyShort(bytes_, text.data(), text.size());
      setInPlaceSize(text.size());
    } else if (text.size() <= kInPlace) {
      unsigned char copy[kInPlace];
      std::memcpy(copy, text.data(), text.size());
      release();
      std::memcpy(bytes_, copy, text.size());
      setInPlaceSize(text.size());
    } else {
      // A block holding the size, the bytes and a terminating zero.
      char* block = static_cast<char*>(SlabAllocator::allocate(blockBytes(text.size())));
      const std::size_t size = text.size();
      std::memcpy(block, &size, sizeof size);
      std::memcpy(block + sizeof size, text.data(), size);
      block[sizeof size + size] = '\0';
      release();
      std::memcpy(bytes_, &block, sizeof block);
      bytes_[kInPlace] = kOnHeap;
    }
    return *this;
  }

  const char* data() const noexcept {
    return onHeap() ? heapBlock() + sizeof(std::size_t) : reinterpret_cast<const char*>(bytes_);
  }
  const char* c_str() const noexcept { return data(); }
  std::size_t size() const noexcept {
    if (!onHeap()) return kInPlace - bytes_[kInPlace];
    std::size_t size;
    std::memcpy(&size, heapBlock(), sizeof size);
    return size;
  }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }
  explicit operator std::string() const { return std::string(view()); }

  friend bool operator==(const BasicCompactString& a, const BasicCompactString& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const BasicCompactString& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const BasicCompactString& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const BasicCompactString& a, const char* b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const BasicCompactString& text) { return out << text.view(); }

 private:
  friend class CompactOptionalString<Bytes>;

  // The last byte tells where the text is: kOnHeap (the first bytes then hold the block's
  // address), kAbsent (an empty optional), or kInPlace minus the size of a text in place
  // (so a text filling the place is followed by that byte as its terminating zero).
  static constexpr unsigned char kOnHeap = 0xFF;
  static constexpr unsigned char kAbsent = 0xFE;

  bool onHeap() const noexcept { return bytes_[kInPlace] == kOnHeap; }
  bool absent() const noexcept { return bytes_[kInPlace] == kAbsent; }
  const char* heapBlock() const noexcept {
    const char* block;
    std::memcpy(&block, bytes_, sizeof block);
    return block;
  }
  // Copies a text short enough to stay in place in a few fixed-size moves (two of them
  // overlapping) in place of a library call: a reload assigns 400,000 short texts.
  // Reads and writes only the `size` bytes.
  static void copyShort(unsigned char* to, const char* from, std::size_t size) noexcept {
    if (size > 32) {
      std::memcpy(to, from, size);
    } else if (size >= 16) {
      std::memcpy(to, from, 16);
      std::memcpy(to + size - 16, from + size - 16, 16);
    } else if (size >= 8) {
      std::memcpy(to, from, 8);
      std::memcpy(to + size - 8, from + size - 8, 8);
    } else if (size >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + size - 4, from + size - 4, 4);
    } else if (size > 0) {
      to[0] = static_cast<unsigned char>(from[0]);
      to[size / 2] = static_cast<unsigned char>(from[size / 2]);
      to[size - 1] = static_cast<unsigned char>(from[size - 1]);
    }
  }
  void setInPlaceSize(std::size_t size) noexcept {
    if (size < kInPlace) bytes_[size] = 0;
    bytes_[kInPlace] = static_cast<unsigned char>(kInPlace - size);
  }
  static std::size_t blockBytes(std::size_t size) noexcept { return sizeof(std::size_t) + size + 1; }
  void release() noexcept {
    if (onHeap()) {
      SlabAllocator::deallocate(const_cast<char*>(heapBlock()), blockBytes(size()));
      setInPlaceSize(0);
    }
  }
  void makeAbsent() noexcept {
    release();
    bytes_[0] = 0;
    bytes_[kInPlace] = kAbsent;
  }

  alignas(std::size_t) unsigned char bytes_[Bytes];
};

using CompactString = BasicCompactString<32>;

template <std::size_t Bytes>
class CompactOptionalString {
 public:
  using Text = BasicCompactString<Bytes>;

  CompactOptionalString() noexcept { text_.makeAbsent(); }
  CompactOptionalString(std::nullopt_t) noexcept : CompactOptionalString() {}
  CompactOptionalString(std::string_view text) : text_(text) {}
  CompactOptionalString(const char* text) : text_(text) {}
  CompactOptionalString(const std::string& text) : text_(text) {}
  CompactOptionalString(const std::optional<std::string>& text) {
    if (text) {
      text_.assign(*text);
    } else {
      text_.makeAbsent();
    }
  }
  CompactOptionalString(const CompactOptionalString& other) {
    if (other) {
      text_.assign(other.text_.view());
    } else {
      text_.makeAbsent();
    }
  }
  CompactOptionalString(CompactOptionalString&& other) noexcept : text_(std::move(other.text_)) {
    if (text_.absent()) other.text_.makeAbsent();  // an empty optional stays empty
  }

  CompactOptionalString& operator=(const CompactOptionalString& other) {
    if (this != &other) {
      if (other) {
        text_.assign(other.text_.view());
      } else {
        reset();
      }
    }
    return *this;
  }
  CompactOptionalString& operator=(CompactOptionalString&& other) noexcept {
    if (this != &other) {
      text_ = std::move(other.text_);
      if (text_.absent()) other.text_.makeAbsent();
    }
    return *this;
  }
  CompactOptionalString& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  CompactOptionalString& operator=(std::string_view text) { return emplace(text); }
  CompactOptionalString& operator=(const char* text) { return emplace(text); }
  CompactOptionalString& operator=(const std::string& text) { return emplace(text); }
  CompactOptionalString& operator=(const std::optional<std::string>& text) {
    if (text) return emplace(*text);
    reset();
    return *this;
  }

  CompactOptionalString& emplace(std::string_view text) {
    text_.assign(text);
    return *this;
  }
  void reset() noexcept { text_.makeAbsent(); }

  bool has_value() const noexcept { return !text_.absent(); }
  explicit operator bool() const noexcept { return has_value(); }
  const Text& operator*() const noexcept { return text_; }
  Text& operator*() noexcept { return text_; }
  const Text* operator->() const noexcept { return &text_; }
  Text* operator->() noexcept { return &text_; }

  friend bool operator==(const CompactOptionalString& a, const CompactOptionalString& b) noexcept {
    if (!a || !b) return !a && !b;
    return a.text_.view() == b.text_.view();
  }
  friend bool operator==(const CompactOptionalString& a, std::nullopt_t) noexcept { return !a; }
  friend bool operator==(const CompactOptionalString& a, std::string_view b) noexcept {
    return a && a.text_.view() == b;
  }
  friend bool operator==(const CompactOptionalString& a, const std::string& b) noexcept {
    return a && a.text_.view() == b;
  }
  friend bool operator==(const CompactOptionalString& a, const char* b) noexcept { return a && a.text_.view() == b; }
  friend bool operator==(const CompactOptionalString& a, const std::optional<std::string>& b) noexcept {
    if (!a || !b) return !a && !b;
    return a.text_.view() == *b;
  }
  friend std::ostream& operator<<(std::ostream& out, const CompactOptionalString& text) {
    return text ? out << text.text_.view() : out << "nullopt";
  }

 private:
  Text text_;
};

}  // namespace velmora
