// errorOf: runs a callable and returns the FSBridgeError it throws, or nothing, so a test
// can compare the outcome in one expectation:
//
//   EXPECT_EQ(errorOf([&] { client.request(request, limit, 10); }), FSBridgeError::timedOut());
#pragma once

#include <optional>
#include <utility>

#include "fskit/bridge/FSBridgeError.h"

namespace velmora::testing {

template <typename Body>
std::optional<FSBridgeError> errorOf(Body&& body) {
  try {
    std::forward<Body>(body)();
  } catch (const FSBridgeError& error) {
    return error;
  }
  return std::nullopt;
}

}  // namespace velmora::testing
