// FSVolume: the platform's base class of a mounted volume, with every operation the
// platform may ask of it.
//
// The platform calls the operations on its own threads and each call answers through its
// reply handler exactly once, possibly later and from another thread. A volume overrides
// the operations it offers; the base answers the others with ENOTSUP, which is what the
// platform reports for an operation a file system does not implement. The describing
// properties (capabilities, statistics, path limits) have no default.
//
// Thread safety: the base holds only immutable identity; subclasses document their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/UUID.h"
#include "platform/fskit/FSDirectoryEntryPacker.h"
#include "platform/fskit/FSFileName.h"
#include "platform/fskit/FSItem.h"
#include "platform/fskit/FSItemAttributes.h"
#include "platform/fskit/FSMutableFileDataBuffer.h"
#include "platform/fskit/FSStatFSResult.h"
#include "platform/fskit/FSTaskOptions.h"
#include "platform/fskit/FSVolumeSupportedCapabilities.h"
#include "platform/fskit/PlatformError.h"

namespace velmora {

struct FSVolumeIdentifier {
  UUID uuid;
  bool operator==(const FSVolumeIdentifier&) const = default;
};

// Policy of an extended-attribute store: 0 always set, 1 must create, 2 must replace,
// 3 delete. Kept as the platform's raw number, since unknown values must be refused.
using FSSetXattrPolicy = uint32_t;

// Flags of a synchronize request (not interpreted by the module).
using FSSyncFlags = uint32_t;

using FSError = std::optional<PlatformError>;

class FSVolume {
 public:
  using ItemReply = std::function<void(std::shared_ptr<FSItem>, FSError)>;
  using ItemNameReply = std::function<void(std::shared_ptr<FSItem>, std::optional<FSFileName>, FSError)>;
  using NameReply = std::function<void(std::optional<FSFileName>, FSError)>;
  using NamesReply = std::function<void(std::optional<std::vector<FSFileName>>, FSError)>;
  using AttributesReply = std::function<void(std::optional<FSItemAttributes>, FSError)>;
  using BytesReply = std::function<void(std::optional<std::vector<uint8_t>>, FSError)>;
  using VerifierReply = std::function<void(FSDirectoryVerifier, FSError)>;
  using CountReply = std::function<void(size_t, FSError)>;
  using ErrorReply = std::function<void(FSError)>;
  using DoneReply = std::function<void()>;

  FSVolume(FSVolumeIdentifier volumeID, FSFileName volumeName)
      : volumeID_(volumeID), volumeName_(std::move(volumeName)) {}
  virtual ~FSVolume() = default;
  FSVolume(const FSVolume&) = delete;
  FSVolume& operator=(const FSVolume&) = delete;

  const FSVolumeIdentifier& volumeID() const { return volumeID_; }
  const FSFileName& volumeName() const { return volumeName_; }

  // Volume operations.
  virtual void activate(const FSTaskOptions& options, ItemReply reply);
  virtual void deactivate(const FSTaskOptions& options, ErrorReply reply);
  virtual void mount(const FSTaskOptions& options, ErrorReply reply);
  virtual void unmount(DoneReply reply);
  virtual void synchronize(FSSyncFlags flags, ErrorReply reply);

  virtual void lookupItem(const FSFileName& name, std::shared_ptr<FSItem> directory, ItemNameReply reply);
  virtual void getAttributes(const FSItemGetAttributesRequest& desired, std::shared_ptr<FSItem> item,
                             AttributesReply reply);
  virtual void setAttributes(std::shared_ptr<FSItemSetAttributesRequest> request, std::shared_ptr<FSItem> item,
                             AttributesReply reply);
  virtual void reclaimItem(std::shared_ptr<FSItem> item, ErrorReply reply);
  virtual void readSymbolicLink(std::shared_ptr<FSItem> item, NameReply reply);
  virtual void createItem(const FSFileName& name, FSItemType type, std::shared_ptr<FSItem> directory,
                          std::shared_ptr<FSItemSetAttributesRequest> attributes, ItemNameReply reply);
  virtual void createSymbolicLink(const FSFileName& name, std::shared_ptr<FSItem> directory,
                                  std::shared_ptr<FSItemSetAttributesRequest> attributes,
                                  const FSFileName& linkContents, ItemNameReply reply);
  virtual void createLink(std::shared_ptr<FSItem> item, const FSFileName& name, std::shared_ptr<FSItem> directory,
                          NameReply reply);
  virtual void removeItem(std::shared_ptr<FSItem> item, const FSFileName& name, std::shared_ptr<FSItem> directory,
                          ErrorReply reply);
  // `overItem` is null when the destination name does not exist.
  virtual void renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory,
                          const FSFileName& sourceName, const FSFileName& destinationName,
                          std::shared_ptr<FSItem> destinationDirectory, std::shared_ptr<FSItem> overItem,
                          NameReply reply);
  // `attributes` absent: the entries are wanted without attributes.
  virtual void enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie cookie,
                                  FSDirectoryVerifier verifier, std::optional<FSItemGetAttributesRequest> attributes,
                                  std::shared_ptr<FSDirectoryEntryPacker> packer, VerifierReply reply);

  // Open and close.
  virtual void openItem(std::shared_ptr<FSItem> item, FSOpenModes modes, ErrorReply reply);
  virtual void closeItem(std::shared_ptr<FSItem> item, FSOpenModes keepingModes, ErrorReply reply);

  // Read and write.
  virtual void read(std::shared_ptr<FSItem> item, off_t offset, size_t length,
                    std::shared_ptr<FSMutableFileDataBuffer> buffer, CountReply reply);
  virtual void write(std::vector<uint8_t> contents, std::shared_ptr<FSItem> item, off_t offset, CountReply reply);

  // Extended attributes. A set without a value is represented by an absent value.
  virtual void getXattr(const FSFileName& name, std::shared_ptr<FSItem> item, BytesReply reply);
  virtual void listXattrs(std::shared_ptr<FSItem> item, NamesReply reply);
  virtual void setXattr(const FSFileName& name, std::optional<std::vector<uint8_t>> value,
                        std::shared_ptr<FSItem> item, FSSetXattrPolicy policy, ErrorReply reply);

  // Describing properties, read by the platform at any time on any thread.
  virtual FSVolumeSupportedCapabilities supportedVolumeCapabilities() const = 0;
  virtual FSStatFSResult volumeStatistics() const = 0;

  // Path configuration.
  virtual int64_t maximumLinkCount() const = 0;
  virtual int64_t maximumNameLength() const = 0;
  virtual bool restrictsOwnershipChanges() const = 0;
  virtual bool truncatesLongNames() const = 0;
  virtual uint64_t maximumFileSize() const = 0;
  virtual int64_t maximumXattrSize() const = 0;

 private:
  FSVolumeIdentifier volumeID_;
  FSFileName volumeName_;
};

}  // namespace velmora
