// CatalogueTree::State: what the catalogue's operations share, split over the files of
// the tree by group of operations (CatalogueTree.cpp: views, dispatch and accounting;
// CatalogueListing.cpp: names, attributes and listings; CatalogueContent.cpp: handles and
// reads).
//
// Locking: `mutex` guards the maps and every CatalogueNode and the handle table; it is
// never held while the ContentSource or a delegated FileService runs, so that any number
// of reads and listings wait for their contents at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/catalogue/CatalogueNode.h"
#include "host/catalogue/CatalogueTree.h"
#include "host/catalogue/DelegatedRepository.h"
#include "platform/Logger.h"
#include "platform/UniqueDescriptor.h"

namespace velmora::host {

// One repository of the catalogue, as its last view made it.
struct CatalogueRepository {
  std::string id;
  std::string owner;
  std::string name;
  RepositoryView::Kind kind = RepositoryView::Kind::virtualTree;
  std::shared_ptr<CatalogueNode> folder;
  // Virtual: every node by path ("" the folder), so a path keeps its number in the next view.
  std::unordered_map<std::string, std::shared_ptr<CatalogueNode>> paths;
  std::shared_ptr<DelegatedRepository> delegate;  // prepared
};

// What a reply needs of a node, copied under the lock and used outside it.
struct NodeFacts {
  std::shared_ptr<CatalogueNode> node;
  uint64_t number = 0;
  uint64_t generation = 0;
  service::NodeType type = service::NodeType::dir;
  uint32_t permissions = 0755;
  int64_t timeNS = 0;
  uint32_t nlink = 1;
  std::optional<uint64_t> size;
  std::string repositoryId;
  std::string oid;
  std::shared_ptr<DelegatedRepository> delegate;
};

using References = std::vector<std::pair<uint64_t, uint64_t>>;  // (number, count)

// A number an earlier process of the host handed out, waiting for its object to be
// published again (see CatalogueRestart.cpp). Keyed by what the object is: "o\tOWNER",
// "r\tID" (a repository folder), "e\tID\tPATH" (an entry of a virtual repository).
struct KeptNode {
  uint64_t number = 0;
  uint64_t generation = 0;
  CatalogueNode::Role role = CatalogueNode::Role::entry;
  service::NodeType type = service::NodeType::dir;
  // Handed over with references or handles on it: the node itself, held (not live) until
  // its object is published again.
  std::shared_ptr<CatalogueNode> node;
};

// A prepared repository's slot and its FileService's state, from an earlier process.
struct KeptDelegate {
  uint64_t slot = 0;
  uint64_t rootGeneration = 0;
  std::string workTree;
  std::string state;
  bool handedOver = false;  // state is the FileService's hand-over, with `descriptors`
  std::vector<std::shared_ptr<UniqueDescriptor>> descriptors;
};

// Gives a new delegate the state an earlier process kept or handed over for its slot;
// false (logged) when that state is refused, and the delegate then knows none of it.
bool restoreDelegate(DelegatedRepository& delegate, KeptDelegate& kept, const Logger& log);

struct CatalogueTree::State {
  State(ContentSource& contents, CatalogueTiming timing);

  ContentSource& contents;
  const CatalogueTiming timing;
  const Logger log{"com.corvantix.velmora.lumatrove", "Catalogue"};
  const uint32_t uid;
  const uint32_t gid;
  const int64_t startNS;
  const std::string dataFolder;  // what statfs reports on

  mutable std::mutex mutex;
  std::shared_ptr<CatalogueNode> root;
  // Every live node and every one still held, by number.
  std::unordered_map<uint64_t, std::shared_ptr<CatalogueNode>> nodes;
  // Owner folders by name, kept while empty so that a returning owner keeps its number.
  std::map<std::string, std::shared_ptr<CatalogueNode>> owners;
  std::map<std::string, CatalogueRepository> repositories;
  std::unordered_map<uint64_t, std::shared_ptr<CatalogueHandle>> handles;
  // Delegated trees by slot, stale ones until what they handed out is given back.
  std::unordered_map<uint64_t, std::shared_ptr<DelegatedRepository>> delegates;
  uint64_t nextNumber = 2;
  uint64_t nextGeneration = 2;
  uint64_t nextHandle;  // from a random base in each process (see randomHandleBase)
  uint64_t nextSlot = 1;
  // What an earlier process handed out and no view has brought back yet.
  std::map<std::string, KeptNode> keptNodes;
  std::map<std::string, KeptDelegate> keptDelegates;
  // Rises with every change keptState() would show (the delegates' own versions aside).
  std::atomic<uint64_t> version{0};

  // --- under `mutex` ---
  // A node for the object `key` (see KeptNode): the number an earlier process gave it,
  // when it had the same type, else a new one.
  std::shared_ptr<CatalogueNode> newNodeLocked(CatalogueNode::Role role, service::NodeType type, const std::string& key);
  // A node new operations may use: ESTALE when unknown or no longer served.
  std::shared_ptr<CatalogueNode> liveNodeLocked(uint64_t number) const;
  // Takes a node out of the catalogue; it leaves the table once nobody holds it.
  void retireLocked(const std::shared_ptr<CatalogueNode>& node);
  void dropIfUnheldLocked(const std::shared_ptr<CatalogueNode>& node);
  void retireRepositoryLocked(CatalogueRepository& repository);
  NodeFacts factsLocked(const std::shared_ptr<CatalogueNode>& node) const;
  // One more reference for `client`; false when the node stopped being served meanwhile.
  bool referenceLocked(const std::shared_ptr<CatalogueNode>& node, service::ClientId client);
  std::shared_ptr<CatalogueHandle> handleLocked(uint64_t handle, uint64_t inode, bool directory) const;

  // --- without the lock ---
  // The attributes of a node; with `requireSize` a file whose size is not known is
  // downloaded first (EIO when it cannot be).
  service::ReplyNode replyNode(const NodeFacts& facts, bool requireSize);
  std::optional<uint64_t> heldSize(const std::string& id, const std::string& oid);
  // Remembers a size learnt from the content, while the node still names that blob.
  void learnSize(const std::shared_ptr<CatalogueNode>& node, const std::string& oid, uint64_t size);
  ContentSource::Deadline contentDeadline() const;

  std::shared_ptr<DelegatedRepository> delegateOf(uint64_t number) const;
  // The delegate that answers for `number` (its own numbers, and the folder of a prepared
  // repository, which keeps the catalogue's number); nullptr for the catalogue's own nodes.
  std::shared_ptr<DelegatedRepository> treeOf(uint64_t number) const;
  // The same for a request about `subject`, by the tree of its handle when it has one.
  std::shared_ptr<DelegatedRepository> treeOf(const service::ServiceRequest& request, uint64_t subject) const;
  // Gives back references, each to the catalogue or to the delegate that handed it out.
  void forget(const References& references, service::ClientId client);
  // Drops the stale delegates nobody holds anything of any more.
  void dropIdleDelegates();

  // The operations on the catalogue's own nodes.
  service::ServiceReply lookup(const service::ServiceRequest& request, service::ClientId client);
  service::ServiceReply getattr(const service::ServiceRequest& request, service::ClientId client);
  service::ServiceReply opendir(const service::ServiceRequest& request, service::ClientId client);
  service::ServiceReply readdir(const service::ServiceRequest& request, service::ClientId client);
  service::ServiceReply releasedir(const service::ServiceRequest& request, service::ClientId client);
  service::ServiceReply readlink(const service::ServiceRequest& request, service::ClientId client);
  service::ServiceReply statfs(const service::ServiceRequest& request, service::ClientId client);
  service::ServiceReply listxattr(const service::ServiceRequest& request, service::ClientId client);
  service::ServiceReply readOnly(const service::ServiceRequest& request, service::ClientId client);
  service::ServiceReply open(const service::ServiceRequest& request, service::ClientId client);
  service::ServiceReply release(const service::ServiceRequest& request, service::ClientId client);
  service::ServiceReply flushOrSync(const service::ServiceRequest& request, service::ClientId client);
  service::ReadPlan planRead(uint64_t inode, uint64_t handle, uint64_t offset, uint64_t size);
  // Removes a handle (release, releasedir, withdraw); EBADF when it is not one of `inode`.
  void removeHandle(uint64_t handle, uint64_t inode, bool directory);
};

}  // namespace velmora::host
