/*
 * Checks the JSON form of the bridge's requests, replies and nested records, from C++ value to
 * text and back. Small helpers build objects out of raw value text, so a test can start from a
 * complete reply, spoil one field and expect the whole decode to fail. The sample functions build
 * the same records as C++ values, and the two sets must agree because tests compare one with the
 * other. Encoder output is read back by decode() and, for requests, also by nlohmann. Other tests
 * cover numeric limits, duplicate keys, UTF-8, decoding on several threads, equality and the
 * enumerations' text forms.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fskit/bridge/FSBridgeError.h"
#include "fskit/bridge/FSBridgeRequest.h"
#include "fskit/bridge/FSBridgeResponse.h"
#include "fskit/bridge/FSBridgeXattrPolicy.h"

namespace velmora {
namespace {

// 2^64 - 1 fits neither a signed 64-bit integer nor a double exactly, so a value that passes
// through either type on its way comes back changed.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

// A JSON object written field by field, so a test can replace or drop one raw value
// (numbers that no JSON library would write, such as 2^64, included).
using Fields = std::vector<std::pair<std::string, std::string>>;

// Values go in as raw JSON text, so a string value must bring its own quotes, as in "\"file\"".
// Keys are not escaped. The fields {a, 1} and {b, null} give {"a":1,"b":null}, in the order
// listed.
std::string object(const Fields& fields) {
  std::string text = "{";
  for (const auto& [key, value] : fields) {
    // The text is one character long only straight after the opening brace, so the first field
    // gets no comma.
    if (text.size() > 1) text += ",";
    text += "\"" + key + "\":" + value;
  }
  return text + "}";
}

// Works on its own copy, which leaves shared constants such as kAttributes untouched. A key that
// is present keeps its position and gets the new value, so the result gains no duplicate key.
Fields with(Fields fields, const std::string& key, const std::string& value) {
  for (auto& field : fields) {
    if (field.first == key) {
      field.second = value;
      return fields;
    }
  }
  // Reached when the key was not found. This is how an optional key such as size_known, which
  // kAttributes lacks, gets added.
  fields.emplace_back(key, value);
  return fields;
}

// A key that is not there leaves the object complete. A misspelt key in a rejection case therefore
// shows up as a test failure, since the reply still decodes.
Fields without(Fields fields, const std::string& key) {
  std::erase_if(fields, [&](const auto& field) { return field.first == key; });
  return fields;
}

// Must hold the same values as sampleAttributes(). It has no size_known because that key is
// optional; each key listed here is required, which EveryAttributeIsCheckedForPresenceAndWidth
// proves by removing them one at a time.
const Fields kAttributes = {{"size", "10"},     {"nlink", "1"},      {"mode", "33188"},    {"type", "\"file\""},
                            {"uid", "501"},     {"gid", "20"},       {"atime_ns", "-5"},   {"mtime_ns", "2"},
                            {"ctime_ns", "3"},  {"birthtime_ns", "4"}};
// The order follows the members of FSBridgeStat, which EveryFieldDecodes fills by position from
// the same numbers.
const Fields kStat = {{"block_size", "4096"}, {"blocks", "100"}, {"blocks_free", "50"}, {"blocks_available", "40"},
                      {"io_size", "1048576"}, {"inodes", "1000"}, {"inodes_free", "900"}};

// With the default argument this is the JSON twin of sampleNode(): inode 7, generation 3. Passing
// altered attributes puts one bad value inside an otherwise valid node.
Fields nodeFields(const Fields& attributes = kAttributes) {
  return {{"inode", "7"}, {"generation", "3"}, {"attributes", object(attributes)}};
}

// The node passed in is nested as it stands, so a fault placed in the attributes ends up three
// levels down in a page of entries.
Fields entryFields(const Fields& node = nodeFields()) {
  return {{"name", "\"a.txt\""}, {"offset", "1"}, {"node", object(node)}};
}

// Starts from the two fields that a reply must have and merges the extras through with(). An extra
// named errno would replace the 0 rather than repeat the key, so a test of duplicate keys has to
// write its text by hand.
std::string reply(const Fields& extra) {
  Fields fields = {{"version", "1"}, {"errno", "0"}};
  for (const auto& field : extra) fields = with(fields, field.first, field.second);
  return object(fields);
}

// Leaves sizeKnown unset, matching the absent size_known in kAttributes. A change to either side
// must be made on both, or the comparisons in the reply tests fail.
FSBridgeAttributes sampleAttributes() {
  FSBridgeAttributes a;
  a.size = 10;
  a.nlink = 1;
  a.mode = 33188;
  a.type = FileType::file;
  a.uid = 501;
  a.gid = 20;
  a.atimeNS = -5;
  a.mtimeNS = 2;
  a.ctimeNS = 3;
  a.birthtimeNS = 4;
  return a;
}

FSBridgeNode sampleNode() { return FSBridgeNode{7, 3, sampleAttributes()}; }

// Reads text without going through decode(), so a mistake that encode() and decode() share can't
// cancel itself out. Malformed text throws, which fails the calling test.
nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

// Sorting lets a test list the expected keys alphabetically, whatever order they were written in.
std::vector<std::string> keysOf(const nlohmann::json& json) {
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// --- Requests ---------------------------------------------------------------------------

TEST(FSBridgeRequestTest, MinimalRequestWritesOnlyVersionAndOp) {
  FSBridgeRequest request("statfs");
  nlohmann::json json = parsed(request.encode());
  // Compares the full key list because an unset field must be left out altogether; one written as
  // null would still appear here as a key.
  EXPECT_EQ(keysOf(json), (std::vector<std::string>{"op", "version"}));
  EXPECT_EQ(json["version"], 1);
  EXPECT_EQ(json["op"], "statfs");

  // A field set to false is present and must be written. An encoder that tested the value instead
  // of its presence would drop it.
  request.requireSize = false;
  json = parsed(request.encode());
  ASSERT_TRUE(json.contains("require_size"));
  EXPECT_EQ(json["require_size"], false);
}

// Sets every optional field and checks the result three ways: the raw text, nlohmann's reading of
// it, and decode(). The quote in the name, the accented letter and the negative size bring in
// escaping, UTF-8 and sign.
TEST(FSBridgeRequestTest, EveryFieldUsesItsWireKeyAndValue) {
  FSBridgeRequest request("rename");
  request.inode = kMaxU64;
  request.parent = 2;
  request.name = "n\"ame";
  request.handle = 4;
  request.offset = 5;
  request.size = -6;
  request.mode = 0755;
  request.access = 2;
  request.oldParent = 8;
  request.oldName = "old";
  request.newParent = 9;
  request.newName = "néw";
  request.target = "../t";
  request.n = 11;
  // The members set to nullopt, uid and mtimeNS, must be missing from the expected object below,
  // while the size of 0 must be there because it was set.
  request.attributes = FSBridgeAttributeChanges{.size = 0, .mode = 0600, .uid = std::nullopt, .gid = 20,
                                                .atimeNS = -1, .mtimeNS = std::nullopt};
  request.forgets = std::vector<FSBridgeForget>{{12, 1}, {kMaxU64, kMaxU64}};
  request.requireSize = true;

  const std::string text = request.encode();
  // 64-bit values are written in full, never as floating point.
  EXPECT_NE(text.find("\"inode\":18446744073709551615"), std::string::npos) << text;

  // nlohmann turns a braced list of string-first pairs into an object and other lists into arrays,
  // so forgets becomes an array of two objects. The octal modes are plain decimals on the wire:
  // 0755 is written as 493.
  nlohmann::json expected = {
      {"version", 1},        {"op", "rename"},      {"inode", kMaxU64},     {"parent", 2},
      {"name", "n\"ame"},    {"handle", 4},         {"offset", 5},          {"size", -6},
      {"mode", 0755},        {"access", 2},         {"old_parent", 8},      {"old_name", "old"},
      {"new_parent", 9},     {"new_name", "néw"},   {"target", "../t"},     {"n", 11},
      {"attributes", {{"size", 0}, {"mode", 0600}, {"gid", 20}, {"atime_ns", -1}}},
      {"forgets", {{{"inode", 12}, {"n", 1}}, {{"inode", kMaxU64}, {"n", kMaxU64}}}},
      {"require_size", true}};
  // nlohmann compares an integer with a float by converting to double, so 1.8446744073709552e19
  // would equal kMaxU64 here. The text search above is what tells the two apart.
  EXPECT_EQ(parsed(text), expected);

  auto decoded = FSBridgeRequest::decode(text);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, request);
}

// The byte 0xFF can't occur in UTF-8. Each string field is spoiled in turn, because a check
// missing on one of them would go unnoticed if only the name were tried.
TEST(FSBridgeRequestTest, StringThatIsNotUTF8CannotBeEncoded) {
  const std::string bad = "a\xff";
  using Setter = void (*)(FSBridgeRequest&, const std::string&);
  // Lambdas without captures convert to plain function pointers, so one loop can set a different
  // member for each case. The op case overwrites the op given to the constructor.
  const std::vector<std::pair<const char*, Setter>> cases = {
      {"op", [](FSBridgeRequest& r, const std::string& s) { r.op = s; }},
      {"name", [](FSBridgeRequest& r, const std::string& s) { r.name = s; }},
      {"old_name", [](FSBridgeRequest& r, const std::string& s) { r.oldName = s; }},
      {"new_name", [](FSBridgeRequest& r, const std::string& s) { r.newName = s; }},
      {"target", [](FSBridgeRequest& r, const std::string& s) { r.target = s; }},
  };
  for (const auto& [field, set] : cases) {
    SCOPED_TRACE(field);
    FSBridgeRequest request("lookup");
    set(request, bad);
    // Catches by hand instead of using EXPECT_THROW because the error's value is compared as well
    // as its type. An exception of another type escapes and fails the test.
    try {
      (void)request.encode();
      // Reached only if encode() returned, meaning that the bad string was accepted.
      ADD_FAILURE() << "encoded";
    } catch (const FSBridgeError& error) {
      EXPECT_EQ(error, FSBridgeError::invalidRequest());
    }
  }
}

TEST(FSBridgeRequestTest, NamesAreEscapedAndMustBeUTF8) {
  // The explicit lengths matter: without the 3, the string would end at its NUL and hold just "a".
  // The scalars sit on the edges of the legal ranges: U+D7FF and U+E000 on either side of the
  // surrogates, and U+10FFFF at the top.
  const std::vector<std::pair<const char*, std::string>> valid = {
      {"quote and backslash", "a\"b\\c"},
      {"control characters", std::string("\x01\b\f\n\r\t\x1f", 7)},
      {"NUL", std::string("a\0b", 3)},
      {"DEL", "\x7f"},
      {"slash", "a/b"},
      {"two-byte", "\xc3\xa9"},
      {"three-byte", "\xe2\x82\xac"},
      {"last before surrogates", "\xed\x9f\xbf"},
      {"first after surrogates", "\xee\x80\x80"},
      {"four-byte", "\xf0\x9f\x98\x80"},
      {"largest scalar", "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [label, name] : valid) {
    SCOPED_TRACE(label);
    FSBridgeRequest request("lookup");
    request.name = name;
    const std::string text = request.encode();
    EXPECT_EQ(parsed(text)["name"], name) << text;  // another parser reads the same string
    auto decoded = FSBridgeRequest::decode(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(decoded->name, name);
  }

  // Each entry breaks a different UTF-8 rule. The overlong slash, E0 80 AF, would yield U+002F if
  // its bits were simply joined, and F4 90 80 80 would yield U+110000, one past the last scalar.
  // The two truncated cases lack the third byte that the lead E2 calls for.
  const std::vector<std::pair<const char*, std::string>> invalid = {
      {"lone continuation byte", "\x80"},
      {"overlong NUL", "\xc0\x80"},
      {"overlong slash", "\xe0\x80\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"five-byte lead", "\xf8\x88\x80\x80\x80"},
      {"truncated at the end", "ab\xe2\x82"},
      {"truncated before ASCII", "\xe2\x82x"},
      {"byte FF", "\xff"},
  };
  for (const auto& [label, name] : invalid) {
    SCOPED_TRACE(label);
    FSBridgeRequest request("lookup");
    request.name = name;
    // Checks just the type; the exact error value is covered by
    // StringThatIsNotUTF8CannotBeEncoded.
    EXPECT_THROW((void)request.encode(), FSBridgeError);
  }
}

// A null optional counts as absent, but one bad field fails the whole request. The mode 4294967296
// is 2^32, one more than 32 bits can hold, and the forget lacks its required n.
TEST(FSBridgeRequestTest, DecodeNeedsVersionAndOp) {
  EXPECT_TRUE(FSBridgeRequest::decode(R"({"version":1,"op":"x","name":null})"));
  EXPECT_FALSE(FSBridgeRequest::decode(R"({"op":"x"})"));
  EXPECT_FALSE(FSBridgeRequest::decode(R"({"version":1})"));
  EXPECT_FALSE(FSBridgeRequest::decode(R"({"version":1,"op":"x","mode":4294967296})"));
  EXPECT_FALSE(FSBridgeRequest::decode(R"({"version":1,"op":"x","forgets":[{"inode":1}]})"));
}

// --- Replies: what decodes ----------------------------------------------------------------

TEST(FSBridgeResponseTest, BareReplyHasNoOptionalFields) {
  auto response = FSBridgeResponse::decode(R"({"version":1,"errno":0})");
  ASSERT_TRUE(response);
  // Comparing with an otherwise untouched record proves that every other field stayed unset,
  // without naming them.
  FSBridgeResponse expected;
  expected.version = 1;
  expected.errorNumber = 0;
  EXPECT_EQ(*response, expected);
}

TEST(FSBridgeResponseTest, EveryFieldDecodes) {
  // The handle needs all 64 unsigned bits and written is negative, so the two fields can't share
  // one integer type.
  const std::string text = reply({{"node", object(nodeFields())},
                                  {"handle", "18446744073709551615"},
                                  {"entries", "[" + object(entryFields()) + "]"},
                                  {"next_offset", "9"},
                                  {"eof", "true"},
                                  {"target", "\"dest\""},
                                  {"written", "-1"},
                                  {"stat", object(kStat)},
                                  {"xattr_names", R"(["user.a","com.b"])"},
                                  {"xattr_missing", "false"}});
  auto response = FSBridgeResponse::decode(text);
  ASSERT_TRUE(response) << text;

  // Version and errorNumber keep their defaults, which must equal the 1 and 0 that reply() writes.
  FSBridgeResponse expected;
  expected.node = sampleNode();
  expected.handle = kMaxU64;
  expected.entries = std::vector<FSBridgeDirectoryEntry>{{"a.txt", 1, sampleNode()}};
  expected.nextOffset = 9;
  expected.eof = true;
  expected.target = "dest";
  expected.written = -1;
  // Filled by position. All seven numbers differ, so two swapped keys would make the comparison
  // fail.
  expected.stat = FSBridgeStat{4096, 100, 50, 40, 1048576, 1000, 900};
  expected.xattrNames = std::vector<std::string>{"user.a", "com.b"};
  expected.xattrMissing = false;
  EXPECT_EQ(*response, expected);

  // And the service side writes what the module reads.
  auto again = FSBridgeResponse::decode(expected.encode());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, expected);
}

TEST(FSBridgeResponseTest, AcceptedVariants) {
  // The check returns void, as gtest's ASSERT macros require of the function they are used in.
  struct Case {
    const char* label;
    std::string json;
    void (*check)(const FSBridgeResponse&);
  };
  const std::vector<Case> cases = {
      {"null optionals are absent",
       reply({{"node", "null"}, {"handle", "null"}, {"entries", "null"}, {"eof", "null"}, {"stat", "null"},
              {"xattr_names", "null"}, {"xattr_missing", "null"}, {"target", "null"}}),
       [](const FSBridgeResponse& r) { EXPECT_EQ(r, FSBridgeResponse{}); }},
      {"unknown keys are ignored at every level",
       reply({{"extra", R"({"deep":[1,2.5,"x",null]})"},
              {"node", object(with(nodeFields(with(kAttributes, "colour", "\"red\"")), "more", "1.5e300"))}}),
       [](const FSBridgeResponse& r) { EXPECT_EQ(r.node, sampleNode()); }},
      {"version and errno are kept for the acceptance rule", R"({"version":2,"errno":-1})",
       [](const FSBridgeResponse& r) {
         // Version 2 and errno -1 arrive unchanged instead of failing the decode, so judging them
         // is left to the caller.
         EXPECT_EQ(r.version, 2);
         EXPECT_EQ(r.errorNumber, -1);
       }},
      {"errno limits of 32 bits", R"({"version":-9223372036854775808,"errno":-2147483648})",
       [](const FSBridgeResponse& r) {
         // The two fields differ in width: version reaches down to -2^63, errno to -2^31.
         EXPECT_EQ(r.version, std::numeric_limits<int64_t>::min());
         EXPECT_EQ(r.errorNumber, std::numeric_limits<int32_t>::min());
       }},
      {"errno upper limit", R"({"version":1,"errno":2147483647})",
       [](const FSBridgeResponse& r) { EXPECT_EQ(r.errorNumber, 2147483647); }},
      {"size_known absent", reply({{"node", object(nodeFields())}}),
       [](const FSBridgeResponse& r) { EXPECT_EQ(r.node->attributes.sizeKnown, std::nullopt); }},
      {"size_known false", reply({{"node", object(nodeFields(with(kAttributes, "size_known", "false")))}}),
       [](const FSBridgeResponse& r) { EXPECT_EQ(r.node->attributes.sizeKnown, std::optional<bool>(false)); }},
      {"directory and symlink types",
       reply({{"entries", "[" + object(entryFields(nodeFields(with(kAttributes, "type", "\"dir\"")))) + "," +
                              object(entryFields(nodeFields(with(kAttributes, "type", "\"symlink\"")))) + "]"}}),
       [](const FSBridgeResponse& r) {
         // Stops this check before the indexing below if the page has the wrong length. It leaves
         // only the lambda, not the test.
         ASSERT_EQ(r.entries->size(), 2u);
         EXPECT_EQ((*r.entries)[0].node.attributes.type, FileType::dir);
         EXPECT_EQ((*r.entries)[1].node.attributes.type, FileType::symlink);
       }},
      {"empty page", reply({{"entries", "[]"}, {"eof", "true"}}),
       [](const FSBridgeResponse& r) { EXPECT_EQ(r.entries, std::vector<FSBridgeDirectoryEntry>{}); }},
      {"escaped key and string", R"({"vers\u0069on":1,"errno":0,"target":"a\u0000b\n"})",
       [](const FSBridgeResponse& r) { EXPECT_EQ(r.target, std::string("a\0b\n", 4)); }},
      {"whitespace around the document", " \n{\"version\":1,\"errno\":0}\t\r\n",
       [](const FSBridgeResponse& r) { EXPECT_EQ(r.version, 1); }},
      {"negative zero is zero", R"({"version":1,"errno":-0})",
       [](const FSBridgeResponse& r) { EXPECT_EQ(r.errorNumber, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto response = FSBridgeResponse::decode(c.json);
    // A failure here ends the whole test, so the later cases don't run; the response must exist
    // before the check can use it.
    ASSERT_TRUE(response) << c.json;
    c.check(*response);
  }
}

// --- Replies: what fails the whole decode -----------------------------------------------

TEST(FSBridgeResponseTest, RejectedReplies) {
  // The cases built with reply() spoil one thing in a valid reply, so nothing else can explain the
  // rejection. Integer fields need integer syntax: 1.0 and 0e0 fail although their values are
  // whole. Ignored keys must still hold valid JSON, hence the failure on tru. One broken entry
  // rejects the entire page, even when the entry before it is good.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"not JSON", "version=1"},
      {"array", "[1]"},
      {"string", "\"x\""},
      {"null", "null"},
      {"trailing bytes", R"({"version":1,"errno":0} x)"},
      {"two documents", R"({"version":1,"errno":0}{})"},
      {"truncated", R"({"version":1,"errno":0)"},
      {"invalid literal in an ignored key", R"({"version":1,"errno":0,"x":tru})"},
      {"invalid UTF-8", "{\"version\":1,\"errno\":0,\"target\":\"\xc3\x28\"}"},
      {"lone surrogate escape", R"({"version":1,"errno":0,"target":"\ud800"})"},
      {"missing errno", R"({"version":1})"},
      {"missing version", R"({"errno":0})"},
      {"null version", R"({"version":null,"errno":0})"},
      {"string errno", R"({"version":1,"errno":"0"})"},
      {"errno above 32 bits", R"({"version":1,"errno":2147483648})"},
      {"errno below 32 bits", R"({"version":1,"errno":-2147483649})"},
      {"fractional version", R"({"version":1.0,"errno":0})"},
      {"exponent errno", R"({"version":1,"errno":0e0})"},
      {"version beyond 64 bits", R"({"version":9223372036854775808,"errno":0})"},
      {"negative handle", reply({{"handle", "-1"}})},
      {"handle of 2^64", reply({{"handle", "18446744073709551616"}})},
      {"boolean handle", reply({{"handle", "true"}})},
      {"numeric eof", reply({{"eof", "1"}})},
      {"string eof", reply({{"eof", "\"true\""}})},
      {"numeric target", reply({{"target", "5"}})},
      {"written beyond signed 64 bits", reply({{"written", "9223372036854775808"}})},
      {"xattr_names with a number", reply({{"xattr_names", R"(["a",1])"}})},
      {"xattr_names with null", reply({{"xattr_names", R"(["a",null])"}})},
      {"xattr_names not an array", reply({{"xattr_names", R"("a")"}})},
      {"string xattr_missing", reply({{"xattr_missing", R"("yes")"}})},
      {"entries not an array", reply({{"entries", object(entryFields())}})},
      {"null entry", reply({{"entries", "[null]"}})},
      {"entry without offset", reply({{"entries", "[" + object(without(entryFields(), "offset")) + "]"}})},
      {"entry without name", reply({{"entries", "[" + object(without(entryFields(), "name")) + "]"}})},
      {"entry with numeric name", reply({{"entries", "[" + object(with(entryFields(), "name", "3")) + "]"}})},
      {"entry with null node", reply({{"entries", "[" + object(with(entryFields(), "node", "null")) + "]"}})},
      {"second entry broken",
       reply({{"entries", "[" + object(entryFields()) + "," + object(without(entryFields(), "node")) + "]"}})},
      {"node without generation", reply({{"node", object(without(nodeFields(), "generation"))}})},
      {"node without attributes", reply({{"node", object(without(nodeFields(), "attributes"))}})},
      {"node as array", reply({{"node", "[]"}})},
      {"stat without inodes_free", reply({{"stat", object(without(kStat, "inodes_free"))}})},
      {"stat with negative blocks", reply({{"stat", object(with(kStat, "blocks", "-1"))}})},
  };
  for (const auto& [label, json] : cases) {
    SCOPED_TRACE(label);
    // Unlike an ASSERT, this lets the loop go on, so one run reports every case that was wrongly
    // accepted.
    EXPECT_FALSE(FSBridgeResponse::decode(json)) << json;
  }
}

TEST(FSBridgeResponseTest, EveryAttributeIsCheckedForPresenceAndWidth) {
  // The numbers lie just outside each field's range: 4294967296 is 2^32 for the unsigned 32-bit
  // fields, 18446744073709551616 is 2^64 for size, and the times are signed 64-bit, so 2^63 is too
  // large. "File" shows that type names are case-sensitive.
  const std::vector<std::pair<std::string, std::vector<std::string>>> badValues = {
      {"size", {"-1", "18446744073709551616", "1.5", "\"1\""}},
      {"nlink", {"-1", "4294967296", "true"}},
      {"mode", {"-1", "4294967296", "null"}},
      {"type", {"\"socket\"", "\"File\"", "\"\"", "0", "null"}},
      {"uid", {"4294967296", "-1"}},
      {"gid", {"4294967296", "-1"}},
      {"atime_ns", {"9223372036854775808", "1e3"}},
      {"mtime_ns", {"9223372036854775808", "\"0\""}},
      {"ctime_ns", {"-9223372036854775809", "[]"}},
      {"birthtime_ns", {"9223372036854775808", "{}"}},
      {"size_known", {"0", "\"false\""}},
  };
  for (const auto& [key, values] : badValues) {
    SCOPED_TRACE(key);
    // size_known is the one optional attribute, so a node without it is valid and the missing-key
    // check would wrongly fail.
    if (key != "size_known") {
      EXPECT_FALSE(FSBridgeResponse::decode(reply({{"node", object(nodeFields(without(kAttributes, key)))}})))
          << "missing key accepted";
    }
    for (const std::string& value : values) {
      SCOPED_TRACE(value);
      // For size_known, with() appends the bad value; for the other keys it replaces the good one.
      EXPECT_FALSE(FSBridgeResponse::decode(reply({{"node", object(nodeFields(with(kAttributes, key, value)))}})));
    }
  }
  // The limits themselves fit.
  Fields limits = with(with(with(kAttributes, "nlink", "4294967295"), "size", "18446744073709551615"),
                       "ctime_ns", "-9223372036854775808");
  // Accepting values one step inside the rejected ones shows that the ranges are not too narrow:
  // nlink passes at 4294967295 and fails at 4294967296.
  auto response = FSBridgeResponse::decode(reply({{"node", object(nodeFields(limits))}}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->node->attributes.nlink, 4294967295u);
  EXPECT_EQ(response->node->attributes.size, kMaxU64);
  EXPECT_EQ(response->node->attributes.ctimeNS, std::numeric_limits<int64_t>::min());
}

// The later value counts even when it is null: handle 3 followed by null ends up absent, and errno
// 5 followed by 0 reads as 0.
TEST(FSBridgeResponseTest, LastOfDuplicateKeysWins) {
  auto response = FSBridgeResponse::decode(R"({"version":1,"errno":5,"errno":0,"handle":3,"handle":null})");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->errorNumber, 0);
  EXPECT_EQ(response->handle, std::nullopt);
}

TEST(FSBridgeResponseTest, LargePageRoundTrips) {
  FSBridgeResponse page;
  // Creates the empty list first; the optional has to hold a vector before push_back can reach it.
  page.entries.emplace();
  for (uint64_t i = 0; i < 2048; ++i) {
    FSBridgeNode node = sampleNode();
    node.inode = i + 2;
    node.attributes.size = i * 1000;
    // Cycles through the three states: i = 3 leaves it absent, i = 4 gives true and i = 5 gives
    // false.
    node.attributes.sizeKnown = (i % 3 == 0) ? std::optional<bool>() : std::optional<bool>(i % 3 == 1);
    page.entries->push_back({"entry-" + std::to_string(i) + "-ü", i + 1, node});
  }
  // Equals the offset of the last entry, which is 2047 + 1.
  page.nextOffset = 2048;
  page.eof = false;
  auto decoded = FSBridgeResponse::decode(page.encode());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, page);
}

// Replies are decoded on many transport workers at once; each must get its own record back.
TEST(FSBridgeResponseTest, ConcurrentDecodesDoNotShareState) {
  constexpr int kThreads = 4;
  std::vector<std::string> pages;
  for (int t = 0; t < kThreads; ++t) {
    FSBridgeResponse page;
    page.entries.emplace();
    // Gives every page its own length and inode range, so a mixed-up result can be recognised.
    // Page 2 has 150 entries with inodes 2000 to 2149; the longest page has 200, so the ranges,
    // 1000 apart, don't overlap.
    for (int i = 0; i < 50 * (t + 1); ++i) {
      FSBridgeNode node = sampleNode();
      node.inode = static_cast<uint64_t>(t * 1000 + i);
      page.entries->push_back({"t" + std::to_string(t) + "-" + std::to_string(i), static_cast<uint64_t>(i), node});
    }
    pages.push_back(page.encode());
  }
  // One counter per thread. Each thread writes only its own element, so no lock is needed, and the
  // main thread reads them after the joins.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are running. The
    // pages and counters are captured by reference and outlive the threads, which are joined
    // below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        auto response = FSBridgeResponse::decode(pages[t]);
        // Tests the length before looking at the last entry, since back() needs a non-empty list.
        // For t = 3 that means 200 entries, the last with inode 3199.
        if (!response || response->entries->size() != static_cast<size_t>(50 * (t + 1)) ||
            response->entries->back().node.inode != static_cast<uint64_t>(t * 1000 + 50 * (t + 1) - 1)) {
          ++mismatches[t];
        }
      }
    });
  }
  // Joining comes before the counters are read, which would otherwise race with the threads.
  // Destroying a thread that is still joinable would terminate the process.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
}

// --- Nested records, equality, enumerations -----------------------------------------------

TEST(FSBridgeRecordsTest, NestedRecordsRoundTripAndRequireTheirKeys) {
  // Nested records can also be encoded and decoded on their own. A failed decode gives an empty
  // optional, which never equals a record, so these comparisons need no separate check for
  // success.
  FSBridgeAttributes attributes = sampleAttributes();
  attributes.sizeKnown = true;
  EXPECT_EQ(FSBridgeAttributes::decode(attributes.encode()), attributes);
  EXPECT_EQ(FSBridgeNode::decode(sampleNode().encode()), sampleNode());
  FSBridgeStat stat{1, 2, 3, 4, 5, 6, kMaxU64};
  EXPECT_EQ(FSBridgeStat::decode(stat.encode()), stat);
  FSBridgeDirectoryEntry entry{"é", kMaxU64, sampleNode()};
  EXPECT_EQ(FSBridgeDirectoryEntry::decode(entry.encode()), entry);
  FSBridgeForget forget{kMaxU64, 2};
  EXPECT_EQ(FSBridgeForget::decode(forget.encode()), forget);
  // The zeros are values that were set. If encode() dropped them as if they were unset, the
  // decoded record would differ.
  FSBridgeAttributeChanges changes{.size = kMaxU64, .mode = 0644, .uid = 0, .gid = 0,
                                   .atimeNS = std::numeric_limits<int64_t>::min(), .mtimeNS = 0};
  EXPECT_EQ(FSBridgeAttributeChanges::decode(changes.encode()), changes);

  // Every change is optional, so the empty object is valid here, unlike for the records below that
  // have required keys.
  EXPECT_EQ(FSBridgeAttributeChanges{}.encode(), "{}");
  EXPECT_EQ(FSBridgeAttributeChanges::decode("{}"), FSBridgeAttributeChanges{});
  EXPECT_EQ(FSBridgeAttributeChanges::decode(R"({"mode":null,"uid":5})"),
            (FSBridgeAttributeChanges{.size = {}, .mode = {}, .uid = 5, .gid = {}, .atimeNS = {}, .mtimeNS = {}}));
  EXPECT_FALSE(FSBridgeAttributeChanges::decode(R"({"uid":-1})"));
  EXPECT_FALSE(FSBridgeForget::decode(R"({"inode":1})"));
  EXPECT_FALSE(FSBridgeForget::decode(R"({"n":1})"));
  EXPECT_FALSE(FSBridgeStat::decode(object(without(kStat, "io_size"))));
  EXPECT_FALSE(FSBridgeDirectoryEntry::decode(object(without(entryFields(), "name"))));
  EXPECT_FALSE(FSBridgeNode::decode(object(without(nodeFields(), "inode"))));

  // The UTF-8 rule also holds for a directory entry encoded by itself, not just for the strings of
  // a request.
  FSBridgeDirectoryEntry badName{"\xfe", 1, sampleNode()};
  EXPECT_THROW((void)badName.encode(), FSBridgeError);
}

TEST(FSBridgeRecordsTest, OptionalFieldsTakePartInEquality) {
  // Changes one side, expects inequality, then brings the other side into line. This catches an
  // equality operator that overlooks the field as well as one that never finds the records equal
  // again.
  FSBridgeAttributes a = sampleAttributes();
  FSBridgeAttributes b = a;
  EXPECT_EQ(a, b);
  b.sizeKnown = false;
  EXPECT_NE(a, b);  // absent is not false
  a.sizeKnown = false;
  EXPECT_EQ(a, b);

  FSBridgeRequest r1("open"), r2("open");
  r2.access = 1;
  EXPECT_NE(r1, r2);
  r1.access = 1;
  EXPECT_EQ(r1, r2);
  EXPECT_NE(FSBridgeRequest("open"), FSBridgeRequest("opendir"));

  FSBridgeResponse p1, p2;
  p2.entries.emplace();  // an empty page is not the absence of a page
  EXPECT_NE(p1, p2);
}

TEST(FSBridgeRecordsTest, EnumerationWireForms) {
  // Checks both directions for each value, so the two conversion functions can't drift apart.
  const std::vector<std::pair<FileType, std::string>> types = {
      {FileType::file, "file"}, {FileType::dir, "dir"}, {FileType::symlink, "symlink"}};
  for (const auto& [type, raw] : types) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(rawValue(type), raw);
    EXPECT_EQ(fileTypeFromRawValue(raw), type);
  }
  // An unknown name gives nullopt instead of falling back to a default type, and the match is
  // case-sensitive.
  EXPECT_EQ(fileTypeFromRawValue("socket"), std::nullopt);
  EXPECT_EQ(fileTypeFromRawValue("DIR"), std::nullopt);

  const std::vector<std::pair<FSBridgeXattrPolicy, std::string>> policies = {
      {FSBridgeXattrPolicy::alwaysSet, "always_set"},
      {FSBridgeXattrPolicy::mustCreate, "must_create"},
      {FSBridgeXattrPolicy::mustReplace, "must_replace"}};
  for (const auto& [policy, wire] : policies) {
    SCOPED_TRACE(wire);
    EXPECT_EQ(wireName(policy), wire);
    EXPECT_EQ(xattrPolicyFromWireName(wire), policy);
  }
  // The C++ enumerator's spelling is not accepted; the wire form is always_set.
  EXPECT_EQ(xattrPolicyFromWireName("alwaysSet"), std::nullopt);
}

}  // namespace
}  // namespace velmora
