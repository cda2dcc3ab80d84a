// The status file the Finder tests share: a mount root m/ and a virtual root v/ inside a
// temporary directory, with four repositories (alice/tools in the given state, bob/web
// downloading, carol/docs pinned, dave/x adopted from co/dave). Written to a temporary name
// and renamed into place, as the application does, so a watcher never reads half of it.
#pragma once

#include <string>

#include "tests/support/TemporaryDirectory.h"

namespace velmora::testing {

// Writes `status.json` in `directory`.
void writeFinderStatus(const TemporaryDirectory& directory, const std::string& aliceState);

}  // namespace velmora::testing
