// The catalogue's names, attributes and listings.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <algorithm>
#include <set>

#include "host/catalogue/CatalogueState.h"
#include "platform/DarwinErrno.h"
#include "service/ServiceFailure.h"
#include "service/tree/FileService.h"

namespace velmora::host {

using service::ClientId;
using service::NodeType;
using service::ReplyNode;
using service::ServiceFailure;
using service::ServiceReply;
using service::ServiceRequest;

namespace {

// What a folder of the catalogue reports as its size, as a small directory on disk would.
constexpr uint64_t kFolderSize = 4096;

uint32_t typeBits(NodeType type) {
  switch (type) {
    case NodeType::dir:
      return S_IFDIR;
    case NodeType::symlink:
      return S_IFLNK;
    case NodeType::file:
      break;
  }
  return S_IFREG;
}

}  // namespace

// Copies what a reply needs, so that replyNode can work after the mutex is released. A file's size
// may stay empty here; its oid is then what the size is looked up by.
NodeFacts CatalogueTree::State::factsLocked(const std::shared_ptr<CatalogueNode>& node) const {
  NodeFacts facts;
  facts.node = node;
  facts.number = node->number;
  facts.generation = node->generation;
  facts.type = node->type;
  facts.timeNS = node->timeNS;
  facts.repositoryId = node->repositoryId;
  facts.delegate = node->delegate;
  switch (node->type) {
    case NodeType::dir:
      facts.permissions = 0755;
      // The usual Unix count: two for the folder itself and one for each subfolder, so a folder
      // with three subfolders and any number of files reports 5.
      facts.nlink = 2;
      for (const auto& [name, child] : node->children) {
        if (child->type == NodeType::dir) ++facts.nlink;
      }
      facts.size = kFolderSize;
      break;
    case NodeType::symlink:
      facts.permissions = 0777;
      facts.size = node->entry.linkTarget.size();
      break;
    case NodeType::file:
      facts.permissions = node->entry.isExecutable() ? 0755 : 0644;
      facts.size = node->entry.size;
      facts.oid = node->entry.oid;
      break;
  }
  return facts;
}

// Counted from the moment of the call, so each download gets the full wait rather than a share of
// one request's.
ContentSource::Deadline CatalogueTree::State::contentDeadline() const {
  return std::chrono::steady_clock::now() + timing.contentWait;
}

// A failed look-up is logged and answered like content that is not held, so callers have one case
// of "unknown" to handle.
std::optional<uint64_t> CatalogueTree::State::heldSize(const std::string& id, const std::string& oid) {
  try {
    return contents.heldSize(id, oid);
  } catch (const std::exception& error) {
    log.error(id + ": the held size of " + oid + " could not be read: " + error.what());
    return std::nullopt;
  }
}

// Takes the mutex itself, so it must not be called with it held. A size is stored only while the
// node still has the same oid and no size yet: a node whose entry changed meanwhile keeps its own
// facts, and a known size is never overwritten.
void CatalogueTree::State::learnSize(const std::shared_ptr<CatalogueNode>& node, const std::string& oid,
                                     uint64_t size) {
  std::lock_guard lock(mutex);
  if (node->entry.oid == oid && !node->entry.size) node->entry.size = size;
}

// Call without the tree's mutex: this may wait for a download, and learnSize locks that mutex. An
// unknown size is first sought among the held contents; only `requireSize` makes it worth a
// download, and failing to get it then is EIO.
ReplyNode CatalogueTree::State::replyNode(const NodeFacts& facts, bool requireSize) {
  if (facts.delegate) {
    // A prepared repository's folder is its working tree's root.
    ServiceRequest request;
    request.op = "getattr";
    request.inode = facts.delegate->rootNumber();
    ReplyNode node = *facts.delegate->perform(request, 0).node;
    // The inode number stays that of the working tree's root, but the generation is the one the
    // catalogue gave the folder.
    node.generation = facts.generation;
    return node;
  }
  ReplyNode node;
  node.inode = facts.number;
  node.generation = facts.generation;
  service::ReplyAttributes& attributes = node.attributes;
  attributes.type = facts.type;
  attributes.mode = typeBits(facts.type) | facts.permissions;
  attributes.nlink = facts.nlink;
  attributes.uid = uid;
  attributes.gid = gid;
  attributes.atimeNS = attributes.mtimeNS = attributes.ctimeNS = attributes.birthtimeNS = facts.timeNS;
  std::optional<uint64_t> size = facts.size;
  if (!size) {
    size = heldSize(facts.repositoryId, facts.oid);
    if (!size && requireSize) {
      try {
        contents.fetch(facts.repositoryId, {facts.oid}, contentDeadline());
      } catch (const std::exception& error) {
        log.error(facts.repositoryId + ": the size of " + facts.oid + " could not be had: " + error.what());
        throw ServiceFailure(darwin::kEIO);
      }
      // The download reports no size itself, so the held content is asked again.
      size = heldSize(facts.repositoryId, facts.oid);
      if (!size) {
        log.error(facts.repositoryId + ": " + facts.oid + " is not held after its download");
        throw ServiceFailure(darwin::kEIO);
      }
    }
    if (size) learnSize(facts.node, facts.oid, *size);
  }
  // An unknown size goes out as 0 with sizeKnown false, which tells it apart from a file that
  // really is empty.
  attributes.size = size.value_or(0);
  attributes.sizeKnown = size.has_value();
  return node;
}

// Number, inode and kind must all match. Whether the node is still live is not checked, so a
// handle on a node that a new view took away can still be released.
std::shared_ptr<CatalogueHandle> CatalogueTree::State::handleLocked(uint64_t handle, uint64_t inode,
                                                                    bool directory) const {
  auto it = handles.find(handle);
  if (it == handles.end() || it->second->node->number != inode || it->second->directory != directory) {
    throw ServiceFailure(darwin::kEBADF);
  }
  return it->second;
}

// Works in three steps: facts under the mutex, attributes without it, then the client's reference
// under it again. The reference comes last, so a failure while reading attributes leaves none
// behind that the client does not know of.
ServiceReply CatalogueTree::State::lookup(const ServiceRequest& request, ClientId client) {
  const uint64_t parentNumber = ServiceRequest::require(request.parent);
  const std::string& name = ServiceRequest::require(request.name);
  service::FileService::validateName(name);
  NodeFacts facts;
  {
    std::lock_guard lock(mutex);
    auto parent = liveNodeLocked(parentNumber);
    if (parent->type != NodeType::dir) throw ServiceFailure(darwin::kENOTDIR);
    auto child = parent->children.find(name);
    if (child == parent->children.end()) throw ServiceFailure(darwin::kENOENT);
    facts = factsLocked(child->second);
  }
  ServiceReply reply;
  reply.node = replyNode(facts, false);
  std::lock_guard lock(mutex);
  // Taken away by a new view while its attributes were read: as if never there.
  if (!referenceLocked(facts.node, client)) throw ServiceFailure(darwin::kENOENT);
  return reply;
}

// Adds no reference, unlike lookup. Without `requireSize` it answers at once with whatever size is
// known or held; with it, the call may wait for a download.
ServiceReply CatalogueTree::State::getattr(const ServiceRequest& request, ClientId) {
  const uint64_t number = ServiceRequest::require(request.inode);
  NodeFacts facts;
  {
    std::lock_guard lock(mutex);
    auto node = liveNodeLocked(number);
    if (request.handle) {
      auto it = handles.find(*request.handle);
      // The handle must be open on this very node, but may be a file's or a folder's.
      if (it == handles.end() || it->second->node != node) throw ServiceFailure(darwin::kEBADF);
    }
    facts = factsLocked(node);
  }
  ServiceReply reply;
  reply.node = replyNode(facts, request.requireSize.value_or(false));
  return reply;
}

ServiceReply CatalogueTree::State::opendir(const ServiceRequest& request, ClientId client) {
  const uint64_t number = ServiceRequest::require(request.inode);
  std::lock_guard lock(mutex);
  auto node = liveNodeLocked(number);
  if (node->type != NodeType::dir) throw ServiceFailure(darwin::kENOTDIR);
  // The children are not read yet: the handle starts unlisted, and the first readdir at offset 0
  // fills it.
  auto handle = std::make_shared<CatalogueHandle>(nextHandle++, node, true, client);
  handles.emplace(handle->number, handle);
  ++node->handles;
  ServiceReply reply;
  reply.handle = handle->number;
  return reply;
}

// Offsets are positions in a copy of the children kept in the handle, so pages stay consistent
// when the folder changes between calls. Offset 0 takes a new copy, also on a rewind; later
// offsets go on in the existing one. References are given only at the end, to the entries that are
// actually returned.
ServiceReply CatalogueTree::State::readdir(const ServiceRequest& request, ClientId client) {
  const uint64_t number = ServiceRequest::require(request.inode);
  const uint64_t offset = request.offset.value_or(0);
  std::shared_ptr<CatalogueHandle> handle;
  {
    std::lock_guard lock(mutex);
    handle = handleLocked(ServiceRequest::require(request.handle), number, true);
  }
  // The handle's own lock: another listing of it waits, nothing else does.
  std::lock_guard listing(handle->mutex);
  if (offset == 0) {
    std::vector<NodeFacts> unsized;
    {
      std::lock_guard lock(mutex);
      // Only a fresh start needs a live folder; later pages go on with the copy and drop the
      // children that are gone.
      if (!handle->node->live) throw ServiceFailure(darwin::kESTALE);
      handle->listing.assign(handle->node->children.begin(), handle->node->children.end());
      for (const auto& [name, child] : handle->listing) {
        if (child->type == NodeType::file && !child->entry.size) unsized.push_back(factsLocked(child));
      }
    }
    // Sizes the remote did not tell: the folder's missing contents in one download, so
    // that the listing answers with real sizes.
    std::vector<std::string> missing;
    // Files with equal content share an oid, which is asked for once: for unheld oids X, X and Y,
    // `missing` becomes X, Y.
    std::set<std::string> asked;
    for (const auto& facts : unsized) {
      if (const auto size = heldSize(facts.repositoryId, facts.oid)) {
        learnSize(facts.node, facts.oid, *size);
      } else if (asked.insert(facts.oid).second) {
        missing.push_back(facts.oid);
      }
    }
    if (!missing.empty()) {
      // One id serves the whole download, which relies on the files of a folder sharing their
      // repository.
      const std::string& id = unsized.front().repositoryId;
      try {
        // The sizes this brings are not stored here: replyNode finds them held when it builds the
        // page.
        contents.fetch(id, missing, contentDeadline());
      } catch (const std::exception& error) {
        // The listing still answers; those sizes stay unknown until a read or a getattr.
        log.error(id + ": the sizes of " + std::to_string(missing.size()) + " files could not be had: " + error.what());
      }
    }
    handle->listed = true;
  }
  // A handle that was handed over is marked listed but has an empty copy; unless it is refilled
  // first, the check below would refuse every offset it continues from.
  if (offset != 0 && handle->relist) {
    std::lock_guard lock(mutex);
    handle->listing.assign(handle->node->children.begin(), handle->node->children.end());
    handle->relist = false;
  }
  // An offset equal to the listing's length is valid and gives an empty page with eof. Any other
  // offset than 0 is refused until the handle has been listed once.
  if (!handle->listed || offset > handle->listing.size()) throw ServiceFailure(darwin::kEINVAL);

  std::vector<std::pair<size_t, NodeFacts>> page;  // (offset after the entry, facts)
  size_t index = static_cast<size_t>(offset);
  {
    std::lock_guard lock(mutex);
    while (index < handle->listing.size() && page.size() < service::FileService::kMaximumPageEntries) {
      // The index moves on before it is stored, so each entry carries the offset that follows it:
      // the first child, at position 0, carries 1. Children that are gone move the index but take
      // no room in the page.
      const auto& child = handle->listing[index++].second;
      // Taken away by a new view since the listing was read: left out.
      if (child->live) page.emplace_back(index, factsLocked(child));
    }
  }
  std::vector<service::ReplyEntry> entries;
  entries.reserve(page.size());
  for (const auto& [after, facts] : page) {
    ReplyNode node;
    try {
      // Runs without the tree's mutex and never demands a size, so one page cannot turn into a
      // download per file.
      node = replyNode(facts, false);
    } catch (const ServiceFailure& failure) {
      // A prepared repository replaced meanwhile: left out as well.
      if (failure.errorNumber() == darwin::kESTALE) continue;
      // Any other failure ends the whole call; no reference has been given by then.
      throw;
    }
    entries.push_back(service::ReplyEntry{handle->listing[after - 1].first, after, node});
  }
  {
    std::lock_guard lock(mutex);
    std::vector<service::ReplyEntry> kept;
    kept.reserve(entries.size());
    for (auto& entry : entries) {
      // Each returned entry counts as a reference of the client's, as a lookup would. Position is
      // offset minus one, since the offset points past the entry.
      if (referenceLocked(handle->listing[entry.offset - 1].second, client)) kept.push_back(std::move(entry));
    }
    entries = std::move(kept);
  }
  ServiceReply reply;
  reply.entries = std::move(entries);
  // Taken from the index, not from the last entry kept, so children left out at the end of a page
  // are not visited again. A page may thus be empty without being the last; eof tells.
  reply.nextOffset = static_cast<uint64_t>(index);
  reply.eof = index >= handle->listing.size();
  return reply;
}

ServiceReply CatalogueTree::State::releasedir(const ServiceRequest& request, ClientId) {
  removeHandle(ServiceRequest::require(request.handle), ServiceRequest::require(request.inode), true);
  return {};
}

ServiceReply CatalogueTree::State::readlink(const ServiceRequest& request, ClientId) {
  std::lock_guard lock(mutex);
  auto node = liveNodeLocked(ServiceRequest::require(request.inode));
  if (node->type != NodeType::symlink) throw ServiceFailure(darwin::kEINVAL);
  ServiceReply reply;
  reply.target = node->entry.linkTarget;
  return reply;
}

ServiceReply CatalogueTree::State::statfs(const ServiceRequest& request, ClientId) {
  {
    std::lock_guard lock(mutex);
    // Only checks that the object still exists; the answer is the same for each node. Without an
    // inode the root, number 1, stands in.
    liveNodeLocked(request.inode.value_or(1));
  }
  // The disk the contents are downloaded to: what a copy into the catalogue would take.
  struct statvfs st {};
  if (::statvfs(dataFolder.c_str(), &st) != 0) throw ServiceFailure::fromLinux(errno);
  ServiceReply reply;
  // The block counts are in units of f_frsize, so that goes first as their unit; f_bsize is passed
  // on separately.
  reply.stat = service::ReplyStat{static_cast<uint64_t>(st.f_frsize), static_cast<uint64_t>(st.f_blocks),
                                  static_cast<uint64_t>(st.f_bfree),  static_cast<uint64_t>(st.f_bavail),
                                  static_cast<uint64_t>(st.f_bsize),  static_cast<uint64_t>(st.f_files),
                                  static_cast<uint64_t>(st.f_ffree)};
  return reply;
}

ServiceReply CatalogueTree::State::listxattr(const ServiceRequest& request, ClientId) {
  std::lock_guard lock(mutex);
  liveNodeLocked(ServiceRequest::require(request.inode));
  ServiceReply reply;
  // Makes the list present but empty, which says "no attributes" rather than leaving the field
  // out.
  reply.xattrNames.emplace();
  return reply;
}

ServiceReply CatalogueTree::State::readOnly(const ServiceRequest& request, ClientId) {
  // An object that is gone answers as such first, as a writable tree would.
  std::lock_guard lock(mutex);
  // Checks whichever of the four the request names: a rename whose new parent is gone reports
  // that, even when its old parent is live.
  for (const auto& number : {request.inode, request.parent, request.oldParent, request.newParent}) {
    if (number) liveNodeLocked(*number);
  }
  throw ServiceFailure(darwin::kEROFS);
}

}  // namespace velmora::host
