// CompactString: an owned text of the size of a std::string that keeps up to 31 bytes in
// place, where std::string keeps 15. A status file holds up to 100,000 repository ids,
// nearly all of them "owner/name" texts of 16 to 31 bytes; kept in place, a reload
// allocates and frees none of them.
//
// Value type (copies copy the text); reads it as a std::string_view, compares with any
// text. Not thread-safe for concurrent mutation, like any value; const use may be shared.
//
//   CompactString id = "owner/name";
//   std::string_view text = id;
//   if (id == "owner/name") ...
#pragma once

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace velmora {

class CompactString {
 public:
  static constexpr std::size_t kInPlace = 31;

  CompactString() noexcept { setInPlaceSize(0); }
  CompactString(std::string_view text) {
    setInPlaceSize(0);
    assign(text);
  }
  CompactString(const char* text) : CompactString(std::string_view(text)) {}
  CompactString(const std::string& text) : CompactString(std::string_view(text)) {}
  CompactString(const CompactString& other) : CompactString(other.view()) {}
  CompactString(CompactString&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.setInPlaceSize(0);
  }
  ~CompactString() { release(); }

  CompactString& operator=(const CompactString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  CompactString& operator=(CompactString&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.setInPlaceSize(0);
    }
    return *this;
  }
  CompactString& operator=(std::string_view text) { return assign(text); }
  CompactString& operator=(const char* text) { return assign(text); }
  CompactString& operator=(const std::string& text) { return assign(text); }

  // Replaces the text; `text` may view this string's own bytes.
  CompactString& assign(std::string_view text) {
    if (text.size() <= kInPlace) {
      char copy[kInPlace];
      if (!text.empty()) std::memcpy(copy, text.data(), text.size());
      release();
      if (!text.empty()) std::memcpy(bytes_, copy, text.size());
      setInPlaceSize(text.size());
    } else {
      char* data = new char[text.size() + 1];
      std::memcpy(data, text.data(), text.size());
      data[text.size()] = '\0';
      release();
      Heap heap{data, text.size()};
      std::memcpy(bytes_, &heap, sizeof heap);
      bytes_[kTag] = static_cast<char>(kOnHeap);
    }
    return *this;
  }

  const char* data() const noexcept { return onHeap() ? heap().data : bytes_; }
  const char* c_str() const noexcept { return data(); }
  std::size_t size() const noexcept {
    return onHeap() ? heap().size : kInPlace - static_cast<unsigned char>(bytes_[kTag]);
  }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }
  explicit operator std::string() const { return std::string(view()); }

  friend bool operator==(const CompactString& a, const CompactString& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const CompactString& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const CompactString& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const CompactString& a, const char* b) noexcept { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const CompactString& text) { return out << text.view(); }

 private:
  // The last byte tells where the text is: kOnHeap, or kInPlace minus its size (so a text
  // of 31 bytes in place is followed by that byte as its terminating zero).
  static constexpr std::size_t kTag = kInPlace;
  static constexpr unsigned char kOnHeap = 0xFF;
  struct Heap {
    char* data;
    std::size_t size;
  };

  bool onHeap() const noexcept { return static_cast<unsigned char>(bytes_[kTag]) == kOnHeap; }
  Heap heap() const noexcept {
    Heap heap;
    std::memcpy(&heap, bytes_, sizeof heap);
    return heap;
  }
  void setInPlaceSize(std::size_t size) noexcept {
    if (size < kInPlace) bytes_[size] = '\0';
    bytes_[kTag] = static_cast<char>(kInPlace - size);
  }
  void release() noexcept {
    if (onHeap()) {
      delete[] heap().data;
      setInPlaceSize(0);
    }
  }

  alignas(std::size_t) char bytes_[kInPlace + 1];
};

}  // namespace velmora
