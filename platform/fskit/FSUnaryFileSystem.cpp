/*
 * Answers each base entry point before returning, on the caller's thread, with ENOTSUP and no
 * result, so a request that a subclass does not override still gets its one reply.
 */
#include "platform/fskit/FSUnaryFileSystem.h"

#include "platform/DarwinErrno.h"

namespace velmora {

void FSUnaryFileSystem::probeResource(std::shared_ptr<FSResource>, ProbeReply reply) {
  reply(std::nullopt, PlatformError::posix(darwin::kENOTSUP));
}

void FSUnaryFileSystem::loadResource(std::shared_ptr<FSResource>, const FSTaskOptions&, LoadReply reply) {
  reply(nullptr, PlatformError::posix(darwin::kENOTSUP));
}

void FSUnaryFileSystem::unloadResource(std::shared_ptr<FSResource>, const FSTaskOptions&, UnloadReply reply) {
  reply(PlatformError::posix(darwin::kENOTSUP));
}

}  // namespace velmora
