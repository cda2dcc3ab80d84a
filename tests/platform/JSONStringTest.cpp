// appendJSONString: the one string escaper of the bridge's requests and the service's replies.
#include "platform/JSONString.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

// The control character case gives its length, since a plain literal would end at the leading zero
// byte. DEL and multi-byte text must come out unescaped.
TEST(JSONStringTest, EscapesWhatJSONRequiresAndKeepsTheRestByteForByte) {
  const struct {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"empty", "", R"("")"},
      {"plain", "a b/c", R"("a b/c")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL", "\x7f", "\"\x7f\""},
      {"two-byte", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"three-byte", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"last before surrogates", "\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
      {"four-byte, largest scalar", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "\"\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\""},
      {"escape between multi-byte runs", "\xc3\xa9\n\xc3\xa9", "\"\xc3\xa9\\n\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from a non-empty string shows that the function appends and leaves the earlier text
    // in place.
    std::string out = "{\"k\":";
    ASSERT_TRUE(appendJSONString(out, c.text));
    EXPECT_EQ(out, "{\"k\":" + c.expected);
  }
}

// Several cases sit just past a limit accepted above: U+D7FF passes and the surrogate U+D800 does
// not; U+10FFFF passes and the next value does not.
TEST(JSONStringTest, RefusesWhatIsNotUTF8AndWritesNothing) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"continuation byte alone", "ok\x80"},
      {"byte 0xFF", "\xff"},
      {"overlong two-byte", "\xc0\xaf"},
      {"overlong three-byte", "\xe0\x80\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80"},
      {"cut short", "caf\xc3"},
      {"lead without continuation", "\xe2\x28\xa1"},
      {"after an escape", "a\n\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = "{\"k\":";
    EXPECT_FALSE(appendJSONString(out, c.text));
    // The bad byte may follow good text, as in "a\n\xff", so output already produced for "a" and
    // the line feed must not remain in `out`.
    EXPECT_EQ(out, "{\"k\":");
  }
}

}  // namespace
}  // namespace velmora
