// CatalogueNode, CatalogueHandle: the objects of the catalogue's own part (root, owner
// folders, repository folders and the entries of virtual repositories) and the handles
// open on them.
//
// A node is `live` while the current catalogue serves it; a node that a new view or a
// removal took away answers ESTALE for new operations but stays in the table while a
// client holds a reference or a handle to it, so those can still be given back.
//
// Not thread-safe by themselves: every field but the handle's own mutex and what it
// guards is CatalogueTree's mutex's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/catalogue/RepositoryView.h"
#include "platform/UniqueDescriptor.h"
#include "service/ServiceReply.h"
#include "service/tree/ServedTree.h"

namespace velmora::host {

class DelegatedRepository;

struct CatalogueNode {
  enum class Role { root, owner, repository, entry };

  uint64_t number = 0;
  uint64_t generation = 0;
  Role role = Role::entry;
  service::NodeType type = service::NodeType::dir;
  std::string repositoryId;  // repository folders and entries
  RepositoryEntry entry;     // entries: mode, blob, size, link target
  int64_t timeNS = 0;
  bool live = true;
  // Folders: what a lookup or listing finds, by name (sorted, so listings are stable).
  std::map<std::string, std::shared_ptr<CatalogueNode>> children;
  // A prepared repository's folder: the tree that answers for it.
  std::shared_ptr<DelegatedRepository> delegate;

  std::unordered_map<service::ClientId, uint64_t> references;
  uint64_t handles = 0;

  bool held() const { return !references.empty() || handles != 0; }
};

// The held content of a virtual file, open once for all reads of a handle.
struct OpenContent {
  explicit OpenContent(int fd, uint64_t size) : fd(fd), size(size) {}
  UniqueDescriptor fd;
  const uint64_t size;
};

struct CatalogueHandle {
  CatalogueHandle(uint64_t number, std::shared_ptr<CatalogueNode> node, bool directory, service::ClientId client)
      : number(number), node(std::move(node)), directory(directory), client(client) {}

  const uint64_t number;
  const std::shared_ptr<CatalogueNode> node;
  const bool directory;
  const service::ClientId client;

  // Guards what follows: a first read waits for the content under it, so later reads of
  // the same handle wait for that one instead of asking again; other handles never wait.
  std::mutex mutex;
  std::shared_ptr<OpenContent> content;  // files, after the first read
  std::vector<std::pair<std::string, std::shared_ptr<CatalogueNode>>> listing;  // folders
  bool listed = false;
  // Handed over from an earlier process mid-listing: the listing is read again from the
  // folder (the same view lists in the same order) when it goes on.
  bool relist = false;
};

}  // namespace velmora::host
