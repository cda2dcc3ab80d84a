// JSONString: a string written as JSON text, for the writers that build their JSON by hand
// (the bridge's requests, the service's replies).
//
// '"' and '\\' are escaped, control characters as \b \f \n \r \t or \u00xx (lower-case
// hex); every other byte is written as it is, so the text stays UTF-8 and a name reads back
// byte for byte. A string that is not valid UTF-8 (a stray or overlong byte sequence, a
// surrogate, a scalar past U+10FFFF, a sequence cut short) has no JSON form: it is refused
// and nothing is written, and each caller answers that in its own way.
//
// Pure functions, safe from any thread.
//
//   std::string out = "{\"name\":";
//   if (!appendJSONString(out, name)) throw ...;   // out: {"name":"a\"b"
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// Appends `text` with its quotes to `out`. False when `text` is not valid UTF-8; `out` is
// then left as it was.
[[nodiscard]] bool appendJSONString(std::string& out, std::string_view text);

}  // namespace velmora
