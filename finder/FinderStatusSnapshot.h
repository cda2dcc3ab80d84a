// FinderStatusSnapshot: the whole status file — the mount root, the repositories and the
// optional virtual root — and its strict decoder.
//
// Decoding is all-or-nothing: the bytes must be one valid JSON document (UTF-8, nothing
// after it but white space) whose keys are exactly the documented ones; unknown keys are
// ignored; a required key that is missing or null, or a value of the wrong JSON type
// (integers must be integers within signed 64 bits), gives nothing. Decoding does not
// validate paths or ids; FinderStatusCache::isValid does.
//
// Plain value. decode may run on any thread; a Decoder serves one thread at a time.
//
//   auto snapshot = FinderStatusSnapshot::decode(R"({"mountRoot": "/m", "repositories": []})");
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "finder/FinderRepositoryStatus.h"

namespace velmora {

struct FinderStatusSnapshot {
  std::string mountRoot;
  std::vector<FinderRepositoryStatus> repositories;
  std::optional<std::string> virtualRoot;

  static std::optional<FinderStatusSnapshot> decode(std::string_view json);

  // Bytes readable after the end of a buffer handed to a Decoder.
  static const std::size_t kPadding;

  // Sees each repository right after it is decoded, while it is still in cache. A
  // document may hold "repositories" more than once; the last list is the one kept, so
  // each list is announced before its first repository, with its number of elements.
  class RepositoryObserver {
   public:
    virtual ~RepositoryObserver() = default;
    // False refuses the list, and with it the document, before anything is decoded or
    // reserved for it.
    virtual bool startList(std::size_t count) = 0;
    virtual void decoded(const FinderRepositoryStatus& repository) = 0;
  };

  // Decodes documents one after another with one parser, whose buffers (sized for the
  // largest document so far) it keeps between decodes. Not thread-safe: one decode at a
  // time.
  class Decoder {
   public:
    Decoder();
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Like decode, without copying: `data` must stay readable for `length` + kPadding bytes.
    // The repositories are decoded into `storage` (emptied first), whose room is reused.
    std::optional<FinderStatusSnapshot> decodePadded(const char* data, std::size_t length,
                                                     RepositoryObserver* observer = nullptr,
                                                     std::vector<FinderRepositoryStatus> storage = {});

   private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
  };

  bool operator==(const FinderStatusSnapshot&) const = default;
};

}  // namespace velmora
