// HttpRequestHead::parse: what a request head is read as, and which heads are refused.
#include "service/HttpRequestHead.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace velmora::service {
namespace {

// `count` headers with distinct names, each line ended with CR LF.
std::string distinctHeaders(int count) {
  std::string lines;
  // The last line ends with CR LF too, and a head may not end that way, so callers append one more
  // header without a line end.
  for (int i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
  return lines;
}

// The head is passed without the blank line that closes it in a request. Names come back in lower
// case, and spaces and tabs around a value are removed, so "\t 12 " reads as "12".
TEST(HttpRequestHeadTest, ReadsTheRequestLineAndHeaders) {
  const auto head = HttpRequestHead::parse(
      "PUT /v1/fs/xattr?inode=1&name=a HTTP/1.0\r\nContent-Length:\t 12 \r\nX-Empty:\r\nAUTHORIZATION: Bearer t");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "PUT");
  EXPECT_EQ(head->path, "/v1/fs/xattr");
  EXPECT_EQ(head->query, "inode=1&name=a");
  // Compared as a vector, so the headers must also keep the order in which they arrived.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"content-length", "12"}, {"x-empty", ""}, {"authorization", "Bearer t"}};
  EXPECT_EQ(head->headers, expected);
  // header() returns a pointer that is null for an unknown name, so it is checked before it is
  // dereferenced.
  ASSERT_NE(head->header("authorization"), nullptr);
  EXPECT_EQ(*head->header("authorization"), "Bearer t");
  EXPECT_EQ(head->header("Authorization"), nullptr) << "names are looked up in lower case";

  // Many distinct headers are all kept.
  const auto many = HttpRequestHead::parse("GET / HTTP/1.1\r\n" + distinctHeaders(40) + "Last: x");
  ASSERT_TRUE(many);
  // The 40 generated headers plus "Last" make 41.
  EXPECT_EQ(many->headers.size(), 41u);
}

// Names are compared without regard to case: "a" repeats "A", and "x-3" repeats the generated
// "X-3". The last two rows place the first use inside the long run and before it, so a repeat must
// be found at either distance.
TEST(HttpRequestHeadTest, RefusesWhatIsNotExactlyAHead) {
  const struct {
    const char* what;
    std::string head;
  } refused[] = {
      {"empty", ""},
      {"no version", "GET /"},
      {"version 2", "GET / HTTP/2.0"},
      {"lower-case method", "get / HTTP/1.1"},
      {"target without slash", "GET x HTTP/1.1"},
      {"tab in the target", "GET /a\tb HTTP/1.1"},
      {"lone CR", "GET / HTTP/1.1\rA: b"},
      {"lone LF", "GET / HTTP/1.1\nA: b"},
      {"CR before CR LF", "GET / HTTP/1.1\r\r\nA: b"},
      {"CR at the end", "GET / HTTP/1.1\r\nA: b\r"},
      {"empty line at the end", "GET / HTTP/1.1\r\nA: b\r\n"},
      {"byte 0x7F", "GET / HTTP/1.1\r\nA: \x7f"},
      {"byte 0x80", "GET / HTTP/1.1\r\nA: \x80"},
      {"control byte", "GET / HTTP/1.1\r\nA: \x01"},
      {"header without colon", "GET / HTTP/1.1\r\nA"},
      {"empty name", "GET / HTTP/1.1\r\n: b"},
      {"space in the name", "GET / HTTP/1.1\r\nA b: c"},
      {"tab inside the value", "GET / HTTP/1.1\r\nA: b\tc"},
      {"repeated name", "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\na: 3"},
      // Past the first few headers, repeats are found another way: the same refusal.
      {"repeated name after many", "GET / HTTP/1.1\r\n" + distinctHeaders(30) + "x-3: again"},
      {"repeated name among many", "GET / HTTP/1.1\r\nLate: 1\r\n" + distinctHeaders(30) + "LATE: 2"},
  };
  for (const auto& c : refused) {
    // Names the failing row, since the expectation itself reads the same for all of them.
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(HttpRequestHead::parse(c.head));
  }
}

}  // namespace
}  // namespace velmora::service
