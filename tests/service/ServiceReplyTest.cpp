// ServiceReply's JSON text against the answers the service gave when it built each reply as
// a document and dumped it: for every answer shape, the text parses back to the same
// document, and every string is escaped exactly as before.
#include "service/ServiceReply.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::service {
namespace {

using nlohmann::json;

// Past the signed range and past what a double holds exactly, so a detour through either type
// would change the number.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// The node as it used to be built, key by key.
json oldNode(const ReplyNode& node) {
  // Rebuilds the expected document independently of ServiceReply. The type comes from the enum and
  // not from the mode bits, and whatever is neither dir nor symlink reads as "file".
  const ReplyAttributes& a = node.attributes;
  const char* type = a.type == NodeType::dir ? "dir" : a.type == NodeType::symlink ? "symlink" : "file";
  return json{{"inode", node.inode},
              {"generation", node.generation},
              {"attributes",
               {{"size", a.size},
                {"nlink", a.nlink},
                {"mode", a.mode},
                {"type", type},
                {"uid", a.uid},
                {"gid", a.gid},
                {"atime_ns", a.atimeNS},
                {"mtime_ns", a.mtimeNS},
                {"ctime_ns", a.ctimeNS},
                {"birthtime_ns", a.birthtimeNS}}}};
}

// What the server added to every reply.
json withVersion(json reply, int errorNumber) {
  // Both keys are present in every reply, with errno 0 on success.
  reply["version"] = 1;
  reply["errno"] = errorNumber;
  return reply;
}

// Includes a negative time and a 19-digit nanosecond count that a double would round.
const ReplyNode kFile{42, 7, {4096, 1, 0100644, NodeType::file, 1000, 1000, 1700000000123456789, -1, 0, 0}};
// The lowest int64 has no positive counterpart in int64, so a writer that negates before printing
// digits would get it wrong.
const ReplyNode kExtremes{kU64Max, kU64Max,
                          {kU64Max, UINT32_MAX, 0120777, NodeType::symlink, UINT32_MAX, 0, kI64Min, kI64Max, kI64Min, kI64Max}};
// The four times differ from one another, so swapped time fields would show.
const ReplyNode kDirectory{1, 1, {4096, 2, 040755, NodeType::dir, 0, 0, 1, 2, 3, 4}};

// Names the service may hand out: escaped characters, control characters, and UTF-8.
const std::vector<std::string> kNames = {
    "plain.txt",   "with \"quotes\"", "back\\slash\\", "tab\there",     "new\nline\r",
    "\x01\x02\x1f", "bell\b feed\f",  "del\x7f",      "caf\xc3\xa9",    "\xf0\x9f\x93\x81 folder",
    "/not/a/name",  "'single'",       "\\u0041",      std::string(255, 'n'),
};

// Each case pairs a reply with the document it must parse back to. Comparing parsed documents
// ignores key order and spacing, which is why the start of the text is checked separately.
TEST(ServiceReplyTest, EveryAnswerShapeReadsBackAsTheDocumentItReplaces) {
  struct Case {
    const char* what;
    ServiceReply reply;
    json old;
    int errorNumber = 0;
  };
  std::vector<Case> cases;
  // A reply with no field set must come out as just {"version":1,"errno":0}.
  cases.push_back({"release, forget and other empty answers", {}, json::object()});
  {
    ServiceReply reply;
    reply.node = kFile;
    cases.push_back({"getattr, lookup, setattr, mkdir, symlink", reply, json{{"node", oldNode(kFile)}}});
    // push_back has copied the earlier reply, so the same object can be changed for the next case.
    // The handle set below joins the node already there, which makes the "create" shape.
    reply.node = kExtremes;
    cases.push_back({"a node at every field's limit", reply, json{{"node", oldNode(kExtremes)}}});
    reply.handle = kU64Max;
    cases.push_back({"create", reply, json{{"node", oldNode(kExtremes)}, {"handle", kU64Max}}});
  }
  {
    ServiceReply reply;
    reply.handle = 3;
    cases.push_back({"open and opendir", reply, json{{"handle", 3}}});
  }
  {
    ServiceReply reply;
    // An engaged but empty list differs from no list at all: the first must be written as
    // "entries":[], the second left out.
    reply.entries.emplace();
    json entries = json::array();
    uint64_t offset = 0;
    for (const auto& name : kNames) {
      // Braced initializers are evaluated left to right, so ++offset takes effect before offset %
      // 2. The first name gets offset 1 and kFile, the second offset 2 and kDirectory, and the
      // fourteenth and last leaves offset at 14.
      reply.entries->push_back(ReplyEntry{name, ++offset, offset % 2 ? kFile : kDirectory});
      entries.push_back(json{{"name", name}, {"offset", offset}, {"node", oldNode(offset % 2 ? kFile : kDirectory)}});
    }
    reply.nextOffset = offset;
    reply.eof = false;
    cases.push_back({"readdir page", reply, json{{"entries", entries}, {"next_offset", offset}, {"eof", false}}});
    // clear() empties the list but keeps it engaged, so the key must still appear; next_offset
    // stays at 14.
    reply.entries->clear();
    reply.eof = true;
    cases.push_back({"readdir at the end", reply, json{{"entries", json::array()}, {"next_offset", offset}, {"eof", true}}});
  }
  {
    ServiceReply reply;
    reply.target = "../a \"b\"\\c\n\xc3\xa9";
    cases.push_back({"readlink", reply, json{{"target", *reply.target}}});
  }
  {
    ServiceReply reply;
    // The three block counts differ, so exchanging any two of them would be noticed.
    reply.stat = ReplyStat{4096, 1000, 500, 400, 4096, kU64Max, 0};
    cases.push_back({"statfs", reply,
                     json{{"stat",
                           {{"block_size", 4096},
                            {"blocks", 1000},
                            {"blocks_free", 500},
                            {"blocks_available", 400},
                            {"io_size", 4096},
                            {"inodes", kU64Max},
                            {"inodes_free", 0}}}}});
  }
  {
    ServiceReply reply;
    // As with entries, an empty list of names must be written and not dropped.
    reply.xattrNames.emplace();
    cases.push_back({"listxattr without attributes", reply, json{{"xattr_names", json::array()}}});
    reply.xattrNames = {"com.apple.FinderInfo", "quote\"d", "\xc3\xa9t\xc3\xa9"};
    cases.push_back({"listxattr", reply, json{{"xattr_names", *reply.xattrNames}}});
  }
  {
    ServiceReply reply;
    reply.written = 1048576;
    cases.push_back({"write and xattr store", reply, json{{"written", 1048576}}});
  }
  // A failure carries no fields of its own, only the error number: {"version":1,"errno":2}.
  cases.push_back({"a failure", {}, json::object(), 2});
  {
    ServiceReply reply;
    reply.xattrMissing = true;
    cases.push_back({"a missing attribute", reply, json{{"xattr_missing", true}}, 93});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = c.reply.json(c.errorNumber);
    const json parsed = json::parse(text);  // throws, failing the test, on invalid JSON
    // The library compares numbers by value across its signed and unsigned types, so the int 3 in
    // an expected document equals the unsigned 3 that parsing yields.
    EXPECT_EQ(parsed, withVersion(c.old, c.errorNumber)) << text;
    // rfind with position 0 can match only at the very start, which makes this a "starts with"
    // test. It pins the order of the first two keys, which the comparison above cannot see.
    EXPECT_EQ(text.rfind("{\"version\":1,\"errno\":" + std::to_string(c.errorNumber), 0), 0u) << text;
  }
}

TEST(ServiceReplyTest, StringsAreEscapedAsTheDocumentDumpEscapedThem) {
  for (const auto& name : kNames) {
    SCOPED_TRACE(json(name).dump());
    ServiceReply reply;
    reply.entries = std::vector<ReplyEntry>{ReplyEntry{name, 1, kFile}};
    reply.target = name;
    reply.xattrNames = std::vector<std::string>{name};
    const std::string text = reply.json(0);
    const std::string escaped = json(name).dump();
    // The commas and brackets are part of the match, so it covers the whole string, closing quote
    // included. They also fix that another key follows name and target.
    EXPECT_NE(text.find("\"name\":" + escaped + ","), std::string::npos) << text;
    EXPECT_NE(text.find("\"target\":" + escaped + ","), std::string::npos) << text;
    EXPECT_NE(text.find("\"xattr_names\":[" + escaped + "]"), std::string::npos) << text;
  }
}

TEST(ServiceReplyTest, AStringThatIsNotUTF8IsNotWritten) {
  // The document refused these too (its dump threw); the server answers EIO instead.
  const std::vector<std::string> invalid = {"\xff", "caf\xc3", "\xc0\xaf", "\xed\xa0\x80", "ok\x80"};
  // In order: a byte that never occurs in UTF-8, a two-byte sequence cut short, an overlong form,
  // an encoded surrogate, and a continuation byte with no lead.
  for (const auto& bad : invalid) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    // Confirms that the library really refuses the string, so the comparison with the old
    // behaviour holds for each sample.
    EXPECT_THROW(json(bad).dump(), json::type_error);
    ServiceReply entry;
    entry.entries = std::vector<ReplyEntry>{ReplyEntry{bad, 1, kFile}};
    EXPECT_THROW(entry.json(0), ServiceReply::NotWritable);
    ServiceReply target;
    target.target = bad;
    EXPECT_THROW(target.json(0), ServiceReply::NotWritable);
    ServiceReply names;
    // The valid name comes first, so the check has to reach later elements and the text already
    // begun must be given up.
    names.xattrNames = std::vector<std::string>{"fine", bad};
    EXPECT_THROW(names.json(0), ServiceReply::NotWritable);
  }
}

}  // namespace
}  // namespace velmora::service
