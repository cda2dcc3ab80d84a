#include "service/ServiceReply.h"

#include <charconv>
#include <string_view>

#include "service/ServiceRequest.h"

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

  void boolean(bool value) { out_.append(value ? "true" : "false"); }

  void string(std::string_view text) {
    if (!isValidUTF8(text)) throw ServiceReply::NotWritable();
    out_.push_back('"');
    size_t plain = 0;  // start of the run of bytes written as they are
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out_.append(text.substr(plain, i - plain));
      plain = i + 1;
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\f': out_.append("\\f"); break;
        case '\n': out_.append("\\n"); break;
        case '\r': out_.append("\\r"); break;
        case '\t': out_.append("\\t"); break;
        default: {
          static constexpr char kHex[] = "0123456789abcdef";
          const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(escaped, sizeof escaped);
        }
      }
    }
    out_.append(text.substr(plain));
    out_.push_back('"');
  }

 private:
  std::string& out_;
};

std::string_view typeName(NodeType type) {
  switch (type) {
    case NodeType::file:
      return "\"file\"";
    case NodeType::dir:
      return "\"dir\"";
    case NodeType::symlink:
      return "\"symlink\"";
  }
  return "\"file\"";
}

void writeNode(JsonText& out, const ReplyNode& node) {
  const ReplyAttributes& a = node.attributes;
  out.raw("{\"inode\":");
  out.number(node.inode);
  out.raw(",\"generation\":");
  out.number(node.generation);
  out.raw(",\"attributes\":{\"size\":");
  out.number(a.size);
  out.raw(",\"nlink\":");
  out.number(a.nlink);
  out.raw(",\"mode\":");
  out.number(a.mode);
  out.raw(",\"type\":");
  out.raw(typeName(a.type));
  out.raw(",\"uid\":");
  out.number(a.uid);
  out.raw(",\"gid\":");
  out.number(a.gid);
  out.raw(",\"atime_ns\":");
  out.number(a.atimeNS);
  out.raw(",\"mtime_ns\":");
  out.number(a.mtimeNS);
  out.raw(",\"ctime_ns\":");
  out.number(a.ctimeNS);
  out.raw(",\"birthtime_ns\":");
  out.number(a.birthtimeNS);
  out.raw("}}");
}

// A node's text is at most about 330 bytes; a name at most 255 bytes before escaping.
constexpr size_t kEntryEstimate = 400;

}  // namespace

std::string ServiceReply::json(int errorNumber) const {
  std::string text;
  text.reserve(64 + (node ? kEntryEstimate : 0) + (entries ? entries->size() * kEntryEstimate : 0));
  JsonText out(text);
  out.raw("{\"version\":1,\"errno\":");
  out.number(errorNumber);
  if (node) {
    out.raw(",\"node\":");
    writeNode(out, *node);
  }
  if (handle) {
    out.raw(",\"handle\":");
    out.number(*handle);
  }
  if (entries) {
    out.raw(",\"entries\":[");
    for (size_t i = 0; i < entries->size(); ++i) {
      const ReplyEntry& entry = (*entries)[i];
      if (i > 0) out.raw(",");
      out.raw("{\"name\":");
      out.string(entry.name);
      out.raw(",\"offset\":");
      out.number(entry.offset);
      out.raw(",\"node\":");
      writeNode(out, entry.node);
      out.raw("}");
    }
    out.raw("]");
  }
  if (nextOffset) {
    out.raw(",\"next_offset\":");
    out.number(*nextOffset);
  }
  if (eof) {
    out.raw(",\"eof\":");
    out.boolean(*eof);
  }
  if (target) {
    out.raw(",\"target\":");
    out.string(*target);
  }
  if (written) {
    out.raw(",\"written\":");
    out.number(*written);
  }
  if (stat) {
    out.raw(",\"stat\":{\"block_size\":");
    out.number(stat->blockSize);
    out.raw(",\"blocks\":");
    out.number(stat->blocks);
    out.raw(",\"blocks_free\":");
    out.number(stat->blocksFree);
    out.raw(",\"blocks_available\":");
    out.number(stat->blocksAvailable);
    out.raw(",\"io_size\":");
    out.number(stat->ioSize);
    out.raw(",\"inodes\":");
    out.number(stat->inodes);
    out.raw(",\"inodes_free\":");
    out.number(stat->inodesFree);
    out.raw("}");
  }
  if (xattrNames) {
    out.raw(",\"xattr_names\":[");
    for (size_t i = 0; i < xattrNames->size(); ++i) {
      if (i > 0) out.raw(",");
      out.string((*xattrNames)[i]);
    }
    out.raw("]");
  }
  if (xattrMissing) out.raw(",\"xattr_missing\":true");
  out.raw("}");
  return text;
}

}  // namespace velmora::service
