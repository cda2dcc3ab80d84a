// Feeds arbitrary bytes to the reply decoder. Whatever decodes must encode again and decode
// to the same record (the service's writer and the module's reader agree), and the request
// decoder of the service side must hold up to the same input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fskit/bridge/FSBridgeRequest.h"
#include "fskit/bridge/FSBridgeResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto response = velmora::FSBridgeResponse::decode(text)) {
    auto again = velmora::FSBridgeResponse::decode(response->encode());
    if (!again || !(*again == *response)) std::abort();
  }
  if (auto request = velmora::FSBridgeRequest::decode(text)) {
    auto again = velmora::FSBridgeRequest::decode(request->encode());
    if (!again || !(*again == *request)) std::abort();
  }
  return 0;
}
