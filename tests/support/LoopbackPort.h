// LoopbackPort: TCP ports on 127.0.0.1 for the fixtures that start a server of their own.
#pragma once

namespace velmora::testing {

// A port nothing listens on now (taken from the kernel, then given back). Throws
// std::runtime_error when none is left.
int freeLoopbackPort();
// Whether a connection to 127.0.0.1:`port` is accepted: the server there has started.
bool loopbackAccepts(int port);

}  // namespace velmora::testing
