// ScriptedVolume: an in-memory FSVolume for the host's tests: a root (inode 1) with files,
// directories and symbolic links, answering at once on the calling thread, and a log of
// the calls that matter to the host's mapping ("open 2 3", "close 2 1", "reclaim 2",
// "setxattr 2 color 0", ...). Writes may be cut short to model a failure after part of
// the bytes reached the file, and writes without the write mode fail with EBADF, as the
// real volume's do.
//
// Thread safety: every member may be called from any thread (one mutex).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fskit/FSVolume.h"

namespace velmora::fuse::testing {

class ScriptedVolume final : public FSVolume {
 public:
  struct Node {
    FSItemType type = FSItemType::file;
    uint32_t mode = 0644;
    uint32_t uid = 0;
    timespec accessTime{1000, 0};
    timespec modifyTime{1000, 0};
    std::vector<uint8_t> data;
    std::string target;
    uint64_t parent = 1;
    std::map<std::string, uint64_t> children;
    std::map<std::string, std::vector<uint8_t>> xattrs;
    FSOpenModes openModes = 0;
  };

  ScriptedVolume();

  std::shared_ptr<FSItem> root() { return itemFor(1); }
  uint64_t addNode(uint64_t parent, const std::string& name, FSItemType type, std::string contents = {});
  // Every later write accepts at most `bytes` and then fails with EIO.
  void limitWrites(size_t bytes);
  std::vector<std::string> log() const;
  // Lookups granted minus reclaims done, per inode (references still held by the host).
  std::map<uint64_t, int64_t> referencesHeld() const;
  std::string contents(uint64_t inode) const;

  void lookupItem(const FSFileName& name, std::shared_ptr<FSItem> directory, ItemNameReply reply) override;
  void getAttributes(const FSItemGetAttributesRequest&, std::shared_ptr<FSItem> item, AttributesReply reply) override;
  void setAttributes(std::shared_ptr<FSItemSetAttributesRequest> request, std::shared_ptr<FSItem> item,
                     AttributesReply reply) override;
  void reclaimItem(std::shared_ptr<FSItem> item, ErrorReply reply) override;
  void readSymbolicLink(std::shared_ptr<FSItem> item, NameReply reply) override;
  void createItem(const FSFileName& name, FSItemType type, std::shared_ptr<FSItem> directory,
                  std::shared_ptr<FSItemSetAttributesRequest> attributes, ItemNameReply reply) override;
  void createSymbolicLink(const FSFileName& name, std::shared_ptr<FSItem> directory,
                          std::shared_ptr<FSItemSetAttributesRequest> attributes, const FSFileName& linkContents,
                          ItemNameReply reply) override;
  void removeItem(std::shared_ptr<FSItem> item, const FSFileName& name, std::shared_ptr<FSItem> directory,
                  ErrorReply reply) override;
  void renameItem(std::shared_ptr<FSItem> item, std::shared_ptr<FSItem> sourceDirectory, const FSFileName& sourceName,
                  const FSFileName& destinationName, std::shared_ptr<FSItem> destinationDirectory,
                  std::shared_ptr<FSItem> overItem, NameReply reply) override;
  void enumerateDirectory(std::shared_ptr<FSItem> directory, FSDirectoryCookie cookie, FSDirectoryVerifier verifier,
                          std::optional<FSItemGetAttributesRequest> attributes,
                          std::shared_ptr<FSDirectoryEntryPacker> packer, VerifierReply reply) override;
  void openItem(std::shared_ptr<FSItem> item, FSOpenModes modes, ErrorReply reply) override;
  void closeItem(std::shared_ptr<FSItem> item, FSOpenModes keepingModes, ErrorReply reply) override;
  void read(std::shared_ptr<FSItem> item, off_t offset, size_t length, std::shared_ptr<FSMutableFileDataBuffer> buffer,
            CountReply reply) override;
  void write(std::vector<uint8_t> contents, std::shared_ptr<FSItem> item, off_t offset, CountReply reply) override;
  void getXattr(const FSFileName& name, std::shared_ptr<FSItem> item, BytesReply reply) override;
  void listXattrs(std::shared_ptr<FSItem> item, NamesReply reply) override;
  void setXattr(const FSFileName& name, std::optional<std::vector<uint8_t>> value, std::shared_ptr<FSItem> item,
                FSSetXattrPolicy policy, ErrorReply reply) override;
  void synchronize(FSSyncFlags, ErrorReply reply) override { reply(std::nullopt); }

  FSVolumeSupportedCapabilities supportedVolumeCapabilities() const override { return {}; }
  // Reports no block size, which the host must not pass on as 0.
  FSStatFSResult volumeStatistics() const override;
  int64_t maximumLinkCount() const override { return 1; }
  int64_t maximumNameLength() const override { return 255; }
  bool restrictsOwnershipChanges() const override { return true; }
  bool truncatesLongNames() const override { return false; }
  uint64_t maximumFileSize() const override { return 1ull << 40; }
  int64_t maximumXattrSize() const override { return 1 << 20; }

 private:
  struct Item;
  std::shared_ptr<FSItem> itemFor(uint64_t inode);  // caller holds mutex_ or is the constructor
  uint64_t inodeOf(const std::shared_ptr<FSItem>& item) const;
  FSItemAttributes attributesOf(uint64_t inode) const;
  void note(std::string line);

  mutable std::mutex mutex_;
  std::map<uint64_t, Node> nodes_;
  std::map<uint64_t, std::shared_ptr<FSItem>> items_;
  std::map<uint64_t, int64_t> references_;
  std::vector<std::string> log_;
  uint64_t nextInode_ = 2;
  size_t writeLimit_ = SIZE_MAX;
};

}  // namespace velmora::fuse::testing
