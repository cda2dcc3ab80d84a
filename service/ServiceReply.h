// ServiceReply: what the file service answers to a JSON operation, and its JSON text.
//
// The record holds the reply's optional fields as the operations fill them; `json` writes
// the whole body directly as text, keys in the order the wire declares them ("version",
// "errno", "node", "handle", "entries", "next_offset", "eof", "target", "written", "stat",
// "xattr_names", "xattr_missing"; a node's "inode", "generation", "attributes"; and so on),
// without building a document first: a reply is written once per request, and a listing
// page holds thousands of entries. Fields left empty are left out. Strings are escaped as
// JSON requires ('"', '\\', and control characters as \b \f \n \r \t or \u00xx, by
// appendJSONString, which the bridge's requests use too); other bytes are written as they
// are, so a string that is not valid UTF-8 cannot be written and `json` throws NotWritable
// instead (the service never hands out such names: see FileService).
//
// Value type; `json` is a pure function, safe from any thread.
//
//   ServiceReply reply;
//   reply.handle = 7;
//   std::string body = reply.json(0);   // {"version":1,"errno":0,"handle":7}
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>


namespace velmora::service {

// The kinds of object a tree serves.
enum class NodeType { file, dir, symlink };

// "file", "dir", "symlink": the words the wire and the kept states use.
std::string_view nodeTypeWord(NodeType type);
std::optional<NodeType> nodeTypeFromWord(std::string_view word);

struct ReplyAttributes {
  uint64_t size = 0;
  uint32_t nlink = 0;
  uint32_t mode = 0;
  NodeType type = NodeType::file;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t atimeNS = 0;
  int64_t mtimeNS = 0;
  int64_t ctimeNS = 0;
  int64_t birthtimeNS = 0;
  // False for a file whose size is not known yet (content not downloaded, the remote did
  // not tell): "size" is then 0 and the client asks again with "require_size".
  bool sizeKnown = true;
};

struct ReplyNode {
  uint64_t inode = 0;
  uint64_t generation = 0;
  ReplyAttributes attributes;
};

struct ReplyEntry {
  std::string name;
  uint64_t offset = 0;
  ReplyNode node;
};

struct ReplyStat {
  uint64_t blockSize = 0;
  uint64_t blocks = 0;
  uint64_t blocksFree = 0;
  uint64_t blocksAvailable = 0;
  uint64_t ioSize = 0;
  uint64_t inodes = 0;
  uint64_t inodesFree = 0;
};

struct ServiceReply {
  // A string of the reply is not valid UTF-8.
  struct NotWritable : std::runtime_error {
    NotWritable() : std::runtime_error("reply string is not valid UTF-8") {}
  };

  std::optional<ReplyNode> node;
  std::optional<uint64_t> handle;
  std::optional<std::vector<ReplyEntry>> entries;
  std::optional<uint64_t> nextOffset;
  std::optional<bool> eof;
  std::optional<std::string> target;
  std::optional<uint64_t> written;
  std::optional<ReplyStat> stat;
  std::optional<std::vector<std::string>> xattrNames;
  bool xattrMissing = false;

  // The body with "version" 1 and "errno" `errorNumber`.
  std::string json(int errorNumber) const;
};

}  // namespace velmora::service
