// ServiceRequest::decode: what a JSON operation body is read as, and what is refused.
#include "service/ServiceRequest.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/DarwinErrno.h"
#include "service/ServiceFailure.h"

namespace velmora::service {
namespace {

// Returns 0 when the body is accepted. An exception other than ServiceFailure is not caught and
// fails the test, so a parser error that leaks out of decode is noticed.
int refusalOf(const std::string& body) {
  try {
    ServiceRequest::decode(body);
  } catch (const ServiceFailure& failure) {
    return failure.errorNumber();
  }
  return 0;
}

// One body holds every kind of field, with several at the edge of their range, among keys that
// must be ignored.
TEST(ServiceRequestTest, EveryFieldIsReadAndNullsAndUnknownKeysAreIgnored) {
  const ServiceRequest request = ServiceRequest::decode(R"({
      "version": 1, "op": "setattr", "inode": 18446744073709551615, "parent": 0, "name": "caf\u00e9 \"q\"\\",
      "handle": 9, "offset": 4, "size": -9223372036854775808, "mode": 4294967295, "access": 3,
      "old_parent": 5, "old_name": "a", "new_parent": 6, "new_name": "b", "target": "../t", "n": 2,
      "require_size": false, "unknown": {"nested": [1, 2.5, {"k": null}]}, "target_hint": null,
      "attributes": {"size": 10, "mode": 420, "uid": 0, "gid": 4294967295, "atime_ns": -1, "mtime_ns": null},
      "forgets": [{"inode": 2, "n": 1}, {"inode": 2, "n": 3, "extra": true}]})");
  EXPECT_EQ(request.op, "setattr");
  EXPECT_EQ(request.inode, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(request.parent, 0u);
  EXPECT_EQ(request.name, "caf\xc3\xa9 \"q\"\\");
  EXPECT_EQ(request.handle, 9u);
  EXPECT_EQ(request.offset, 4u);
  // size is read as signed while inode is unsigned, so each is tested at its own limit.
  EXPECT_EQ(request.size, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(request.mode, std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(request.access, 3u);
  EXPECT_EQ(request.oldParent, 5u);
  EXPECT_EQ(request.oldName, "a");
  EXPECT_EQ(request.newParent, 6u);
  EXPECT_EQ(request.newName, "b");
  EXPECT_EQ(request.target, "../t");
  EXPECT_EQ(request.n, 2u);
  EXPECT_EQ(request.requireSize, false);
  // mtime_ns is null in the body and is left unset here: inside attributes, too, a null reads the
  // same as a missing key.
  ServiceAttributeChanges changes;
  changes.size = 10;
  changes.mode = 420;
  changes.uid = 0;
  changes.gid = std::numeric_limits<uint32_t>::max();
  changes.atimeNS = -1;
  EXPECT_EQ(request.attributes, changes);
  // Two entries for the same inode stay separate and in order; they are not merged into {2, 4}.
  const std::vector<std::pair<uint64_t, uint64_t>> forgets = {{2, 1}, {2, 3}};
  EXPECT_EQ(request.forgets, forgets);

  // The null inode must leave the request equal to one where only op was set.
  const ServiceRequest bare = ServiceRequest::decode(R"({"version":1,"op":"statfs","inode":null})");
  ServiceRequest statfs;
  statfs.op = "statfs";
  EXPECT_EQ(bare, statfs);
  // A NUL escaped in a string is kept, for the operation's name check to refuse.
  EXPECT_EQ(ServiceRequest::decode(R"({"version":1,"op":"lookup","name":"a\u0000b"})").name,
            std::string("a\0b", 3));
}

// The spelling of a number counts as well as its value: 1.0 and 1e2 are refused although both are
// whole. The range cases sit one past the limit: 18446744073709551616 is 2^64, 9223372036854775808
// is 2^63 and 4294967296 is 2^32. Unknown keys are ignored, yet a key repeated inside an ignored
// value still refuses the body.
TEST(ServiceRequestTest, RefusesWhatIsNotExactlyARequest) {
  const struct {
    const char* what;
    std::string body;
  } refused[] = {
      {"empty", ""},
      {"not an object", R"([{"version":1,"op":"statfs"}])"},
      {"trailing bytes", R"({"version":1,"op":"statfs"} {})"},
      {"invalid UTF-8 in a string", "{\"version\":1,\"op\":\"lookup\",\"name\":\"\xff\"}"},
      {"overlong UTF-8 in a string", "{\"version\":1,\"op\":\"lookup\",\"name\":\"\xc0\xaf\"}"},
      {"lone surrogate escape", R"({"version":1,"op":"lookup","name":"\ud800"})"},
      {"no version", R"({"op":"statfs"})"},
      {"version as a fraction", R"({"version":1.0,"op":"statfs"})"},
      {"version as a string", R"({"version":"1","op":"statfs"})"},
      {"empty op", R"({"version":1,"op":""})"},
      {"op as a number", R"({"version":1,"op":7})"},
      {"repeated top-level key", R"({"version":1,"op":"statfs","op":"getattr"})"},
      {"repeated key in attributes", R"({"version":1,"op":"setattr","attributes":{"mode":1,"mode":2}})"},
      {"repeated key in a forget", R"({"version":1,"op":"batchforget","forgets":[{"inode":2,"n":1,"n":1}]})"},
      {"repeated key in an ignored value", R"({"version":1,"op":"statfs","x":[{"y":{"k":1,"k":1}}]})"},
      {"exponent", R"({"version":1,"op":"getattr","inode":1e2})"},
      {"unsigned past 64 bits", R"({"version":1,"op":"getattr","inode":18446744073709551616})"},
      {"signed past 64 bits", R"({"version":1,"op":"setattr","size":9223372036854775808})"},
      {"negative unsigned in attributes", R"({"version":1,"op":"setattr","attributes":{"uid":-1}})"},
      {"uid past 32 bits", R"({"version":1,"op":"setattr","attributes":{"uid":4294967296}})"},
      {"boolean as a number", R"({"version":1,"op":"getattr","require_size":1})"},
      {"attributes as an array", R"({"version":1,"op":"setattr","attributes":[]})"},
      {"forgets as an object", R"({"version":1,"op":"batchforget","forgets":{}})"},
      {"a forget without n", R"({"version":1,"op":"batchforget","forgets":[{"inode":2}]})"},
      {"a forget that is a number", R"({"version":1,"op":"batchforget","forgets":[2]})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    // Every refusal gives the same error number. A 0 here would mean that decode accepted the
    // body.
    EXPECT_EQ(refusalOf(c.body), darwin::kEINVAL);
  }
}

}  // namespace
}  // namespace velmora::service
