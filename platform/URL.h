// URL: a small URL value type for file URLs and the action URL.
//
// Components are kept apart (scheme, user, password, host, port, path, query, fragment);
// the path is held decoded, the query as its percent-encoded text. File URLs are made
// from absolute paths; `standardized()` removes "." and ".." pieces lexically, without
// consulting the file system. Path handling always works on components, never on string
// prefixes.
//
// Value type; safe to copy and share between threads.
//
//   URL dir = URL::fileURL("/Users/me/Repos/", /*isDirectory=*/true);
//   URL file = dir.appendingPathComponent("a.txt");
//   file.pathComponents();  // {"/", "Users", "me", "Repos", "a.txt"}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const URLQueryItem&) const = default;
};

class URL {
 public:
  URL() = default;

  // A file URL for an absolute path. A relative path is made absolute against the
  // current directory. A directory URL keeps (or gains) a trailing "/".
  static URL fileURL(std::string_view path, bool isDirectory = false);

  // Parses an absolute URL ("scheme:..."); nothing for text that is not one.
  static std::optional<URL> parse(std::string_view text);

  // Builds a URL from components; the query items are percent-encoded.
  static URL make(std::string scheme, std::string host, std::string path,
                  const std::vector<URLQueryItem>& queryItems = {});

  const std::string& scheme() const { return scheme_; }
  const std::optional<std::string>& host() const { return host_; }
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  const std::optional<int>& port() const { return port_; }
  const std::optional<std::string>& query() const { return query_; }  // percent-encoded
  const std::optional<std::string>& fragment() const { return fragment_; }
  std::vector<URLQueryItem> queryItems() const;  // decoded

  bool isFileURL() const { return scheme_ == "file"; }
  bool hasDirectoryPath() const { return path_.size() > 1 && path_.back() == '/'; }

  // The decoded path. Like the platform's, a trailing "/" is dropped (except for "/").
  std::string path() const;
  // The decoded path exactly as stored, trailing "/" included.
  const std::string& rawPath() const { return path_; }

  // "/" first for an absolute path, then each non-empty piece.
  std::vector<std::string> pathComponents() const;
  // True when the path components of `prefix` are the first path components of this
  // URL (the same directory or one below it). Compares pieces, not text, without
  // building component lists.
  bool hasPathComponentsPrefix(const URL& prefix) const;
  std::string lastPathComponent() const;
  std::string pathExtension() const;

  URL appendingPathComponent(std::string_view component, bool isDirectory = false) const;
  URL deletingLastPathComponent() const;
  URL standardized() const;

  // The whole URL as text, with the path percent-encoded where needed.
  std::string absoluteString() const;

  bool operator==(const URL& other) const = default;
  // Orders by the components as held (scheme first, the decoded path before the query):
  // no text is built or encoded to compare, and the order agrees with ==.
  auto operator<=>(const URL& other) const = default;

  static std::string percentEncode(std::string_view text, std::string_view keep);
  static std::optional<std::string> percentDecode(std::string_view text);

 private:
  std::string scheme_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

struct URLHash {
  size_t operator()(const URL& url) const;
};

}  // namespace velmora
