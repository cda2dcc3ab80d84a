#include "service/ServiceReply.h"

#include <charconv>
#include <string_view>

#include "platform/JSONString.h"

namespace velmora::service {

namespace {

// Appends JSON text to one string; keys are written with the punctuation around them.
class JsonText {
 public:
  explicit JsonText(std::string& out) : out_(out) {}

  // Literals are appended with their known length: a listing writes a dozen per entry.
  template <size_t N>
  void raw(const char (&text)[N]) {
    out_.append(text, N - 1);
  }
  void raw(std::string_view text) { out_.append(text); }

  template <typename Integer>
  void number(Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out_.append(digits, end);
  }

  // A number after its key (written with its punctuation, as `raw` takes it).
  template <size_t N, typename Integer>
  void number(const char (&key)[N], Integer value) {
    raw(key);
    number(value);
  }

  void boolean(bool value) { out_.append(value ? "true" : "false"); }

  void string(std::string_view text) {
    if (!appendJSONString(out_, text)) throw ServiceReply::NotWritable();
  }

 private:
  std::string& out_;
};

// One writer for each kind of value a reply holds, so that every member, whatever its
// value, is written by `member` below.
void write(JsonText& out, uint64_t value) { out.number(value); }
void write(JsonText& out, bool value) { out.boolean(value); }
void write(JsonText& out, const std::string& value) { out.string(value); }

void write(JsonText& out, const ReplyNode& node) {
  const ReplyAttributes& a = node.attributes;
  out.number("{\"inode\":", node.inode);
  out.number(",\"generation\":", node.generation);
  out.number(",\"attributes\":{\"size\":", a.size);
  out.number(",\"nlink\":", a.nlink);
  out.number(",\"mode\":", a.mode);
  out.raw(",\"type\":");
  out.raw("\"");
  out.raw(nodeTypeWord(a.type));
  out.raw("\"");
  out.number(",\"uid\":", a.uid);
  out.number(",\"gid\":", a.gid);
  out.number(",\"atime_ns\":", a.atimeNS);
  out.number(",\"mtime_ns\":", a.mtimeNS);
  out.number(",\"ctime_ns\":", a.ctimeNS);
  out.number(",\"birthtime_ns\":", a.birthtimeNS);
  if (!a.sizeKnown) out.raw(",\"size_known\":false");
  out.raw("}}");
}

void write(JsonText& out, const ReplyEntry& entry) {
  out.raw("{\"name\":");
  out.string(entry.name);
  out.number(",\"offset\":", entry.offset);
  out.raw(",\"node\":");
  write(out, entry.node);
  out.raw("}");
}

void write(JsonText& out, const ReplyStat& stat) {
  out.number("{\"block_size\":", stat.blockSize);
  out.number(",\"blocks\":", stat.blocks);
  out.number(",\"blocks_free\":", stat.blocksFree);
  out.number(",\"blocks_available\":", stat.blocksAvailable);
  out.number(",\"io_size\":", stat.ioSize);
  out.number(",\"inodes\":", stat.inodes);
  out.number(",\"inodes_free\":", stat.inodesFree);
  out.raw("}");
}

template <typename Element>
void write(JsonText& out, const std::vector<Element>& elements) {
  out.raw("[");
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.raw(",");
    write(out, elements[i]);
  }
  out.raw("]");
}

// An optional member: `key` (with its comma, quotes and colon) and the value, when set.
template <size_t N, typename Value>
void member(JsonText& out, const char (&key)[N], const std::optional<Value>& value) {
  if (!value) return;
  out.raw(key);
  write(out, *value);
}

// A node's text is at most about 330 bytes; a name at most 255 bytes before escaping.
constexpr size_t kEntryEstimate = 400;

}  // namespace

std::string_view nodeTypeWord(NodeType type) {
  switch (type) {
    case NodeType::file:
      return "file";
    case NodeType::dir:
      return "dir";
    case NodeType::symlink:
      return "symlink";
  }
  return "file";
}

std::optional<NodeType> nodeTypeFromWord(std::string_view word) {
  if (word == "file") return NodeType::file;
  if (word == "dir") return NodeType::dir;
  if (word == "symlink") return NodeType::symlink;
  return std::nullopt;
}

std::string ServiceReply::json(int errorNumber) const {
  std::string text;
  text.reserve(64 + (node ? kEntryEstimate : 0) + (entries ? entries->size() * kEntryEstimate : 0));
  JsonText out(text);
  out.number("{\"version\":1,\"errno\":", errorNumber);
  member(out, ",\"node\":", node);
  member(out, ",\"handle\":", handle);
  member(out, ",\"entries\":", entries);
  member(out, ",\"next_offset\":", nextOffset);
  member(out, ",\"eof\":", eof);
  member(out, ",\"target\":", target);
  member(out, ",\"written\":", written);
  member(out, ",\"stat\":", stat);
  member(out, ",\"xattr_names\":", xattrNames);
  if (xattrMissing) out.raw(",\"xattr_missing\":true");
  out.raw("}");
  return text;
}

}  // namespace velmora::service
