/*
 * Supplies the fallback behaviour of a volume: an operation that a subclass does not override ends
 * here. Each fallback ignores its arguments and calls its reply handler once, before returning, on
 * the caller's thread. Apart from unmount, all of them pass ENOTSUP along with a null, absent or
 * zero result, so callers must look at the error before they use the result. No state is read or
 * changed.
 */
#include "platform/fskit/FSVolume.h"

#include "platform/DarwinErrno.h"

namespace velmora {
namespace {

// Gives the fallbacks one shared error value, which converts to the optional FSError that the
// handlers take.
PlatformError notSupported() { return PlatformError::posix(darwin::kENOTSUP); }

}  // namespace

void FSVolume::activate(const FSTaskOptions&, ItemReply reply) { reply(nullptr, notSupported()); }
void FSVolume::deactivate(const FSTaskOptions&, ErrorReply reply) { reply(notSupported()); }
void FSVolume::mount(const FSTaskOptions&, ErrorReply reply) { reply(notSupported()); }
// DoneReply has no error parameter, so this fallback can only report completion. A volume with
// work to do at unmount must override it, since nothing tells the caller that none was done.
void FSVolume::unmount(DoneReply reply) { reply(); }
void FSVolume::synchronize(FSSyncFlags, ErrorReply reply) { reply(notSupported()); }

void FSVolume::lookupItem(const FSFileName&, std::shared_ptr<FSItem>, ItemNameReply reply) {
  reply(nullptr, std::nullopt, notSupported());
}
void FSVolume::getAttributes(const FSItemGetAttributesRequest&, std::shared_ptr<FSItem>, AttributesReply reply) {
  reply(std::nullopt, notSupported());
}
// The request is left untouched, so a fresh one keeps consumedAttributes at 0 and
// wasAttributeConsumed answers false for every bit.
void FSVolume::setAttributes(std::shared_ptr<FSItemSetAttributesRequest>, std::shared_ptr<FSItem>,
                             AttributesReply reply) {
  reply(std::nullopt, notSupported());
}
void FSVolume::reclaimItem(std::shared_ptr<FSItem>, ErrorReply reply) { reply(notSupported()); }
void FSVolume::readSymbolicLink(std::shared_ptr<FSItem>, NameReply reply) { reply(std::nullopt, notSupported()); }
void FSVolume::createItem(const FSFileName&, FSItemType, std::shared_ptr<FSItem>,
                          std::shared_ptr<FSItemSetAttributesRequest>, ItemNameReply reply) {
  reply(nullptr, std::nullopt, notSupported());
}
void FSVolume::createSymbolicLink(const FSFileName&, std::shared_ptr<FSItem>,
                                  std::shared_ptr<FSItemSetAttributesRequest>, const FSFileName&,
                                  ItemNameReply reply) {
  reply(nullptr, std::nullopt, notSupported());
}
void FSVolume::createLink(std::shared_ptr<FSItem>, const FSFileName&, std::shared_ptr<FSItem>, NameReply reply) {
  reply(std::nullopt, notSupported());
}
void FSVolume::removeItem(std::shared_ptr<FSItem>, const FSFileName&, std::shared_ptr<FSItem>, ErrorReply reply) {
  reply(notSupported());
}
void FSVolume::renameItem(std::shared_ptr<FSItem>, std::shared_ptr<FSItem>, const FSFileName&, const FSFileName&,
                          std::shared_ptr<FSItem>, std::shared_ptr<FSItem>, NameReply reply) {
  reply(std::nullopt, notSupported());
}
// The packer is never called. The verifier 0 is only a filler, and the error is what tells this
// answer from an empty directory.
void FSVolume::enumerateDirectory(std::shared_ptr<FSItem>, FSDirectoryCookie, FSDirectoryVerifier,
                                  std::optional<FSItemGetAttributesRequest>, std::shared_ptr<FSDirectoryEntryPacker>,
                                  VerifierReply reply) {
  reply(0, notSupported());
}
void FSVolume::openItem(std::shared_ptr<FSItem>, FSOpenModes, ErrorReply reply) { reply(notSupported()); }
void FSVolume::closeItem(std::shared_ptr<FSItem>, FSOpenModes, ErrorReply reply) { reply(notSupported()); }
// The buffer is not written to, and the count of 0 means something only together with the error.
void FSVolume::read(std::shared_ptr<FSItem>, off_t, size_t, std::shared_ptr<FSMutableFileDataBuffer>,
                    CountReply reply) {
  reply(0, notSupported());
}
void FSVolume::write(std::vector<uint8_t>, std::shared_ptr<FSItem>, off_t, CountReply reply) {
  reply(0, notSupported());
}
// The absent value differs from a present but empty vector, which would describe an attribute of
// zero length.
void FSVolume::getXattr(const FSFileName&, std::shared_ptr<FSItem>, BytesReply reply) {
  reply(std::nullopt, notSupported());
}
void FSVolume::listXattrs(std::shared_ptr<FSItem>, NamesReply reply) { reply(std::nullopt, notSupported()); }
// The policy is not examined, so even an unknown number gets ENOTSUP here.
void FSVolume::setXattr(const FSFileName&, std::optional<std::vector<uint8_t>>, std::shared_ptr<FSItem>,
                        FSSetXattrPolicy, ErrorReply reply) {
  reply(notSupported());
}

}  // namespace velmora
