/*
 * Turns published repository views into one tree of owners, repositories and entries, and sends
 * each file operation to whatever serves the number it concerns. A number with slot 0 is the
 * catalogue's own, and another slot names a DelegatedRepository; a prepared repository's folder
 * keeps a catalogue number but points to its delegate. publish() and remove() change the tree
 * under the state's mutex, and what they replace stays only while a client still holds references
 * or handles on it. Calls into a delegate's operations, forgets and accounting are made after the
 * mutex is released, on a shared_ptr copied under it.
 */
#include "host/catalogue/CatalogueTree.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "host/catalogue/CatalogueState.h"
#include "platform/DarwinErrno.h"
#include "service/ServiceFailure.h"
#include "service/tree/FileService.h"

namespace velmora::host {

using service::ClientId;
using service::NodeType;
using service::ServiceFailure;
using service::ServiceReply;
using service::ServiceRequest;

namespace {

int64_t realtimeNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// lumatrove's data folder, or the nearest folder above it that exists: the disk its
// contents and checkouts take space on.
std::string dataFolder() {
  // With HOME=/home/u and no absolute XDG_DATA_HOME, the search starts at
  // /home/u/.local/share/lumatrove and climbs to the first folder that exists, perhaps /home/u. A
  // relative value in either variable is passed over, since it would depend on the current folder.
  std::filesystem::path folder;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    folder = std::filesystem::path(data) / "lumatrove";
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    folder = std::filesystem::path(home) / ".local/share/lumatrove";
  } else {
    return "/";
  }
  // The error_code overload keeps is_directory from throwing: a folder that cannot be examined
  // counts as missing and the climb goes on. At "/" has_relative_path() is false, which ends the
  // loop.
  std::error_code error;
  while (folder.has_relative_path() && !std::filesystem::is_directory(folder, error)) folder = folder.parent_path();
  return folder.empty() ? "/" : folder.string();
}

NodeType typeOf(const RepositoryEntry& entry) {
  if (entry.isLink()) return NodeType::symlink;
  // A submodule (gitlink) shows as an empty folder: its commit is not this repository's.
  if (entry.isFolder() || entry.mode == 0160000) return NodeType::dir;
  return NodeType::file;
}

// "OWNER/NAME" split; std::invalid_argument for anything else.
std::pair<std::string, std::string> ownerAndName(const std::string& id) {
  // Splits at the first slash, so "ann/tools" gives {"ann", "tools"}. Both parts become names in
  // the tree, which is why they go through the same name check as entries, with its ServiceFailure
  // turned into the exception publish() gives for a bad view.
  const size_t slash = id.find('/');
  if (slash == std::string::npos) throw std::invalid_argument("repository id is not OWNER/NAME: " + id);
  std::pair<std::string, std::string> parts{id.substr(0, slash), id.substr(slash + 1)};
  for (const auto& part : {parts.first, parts.second}) {
    try {
      service::FileService::validateName(part);
    } catch (const ServiceFailure&) {
      throw std::invalid_argument("repository id is not OWNER/NAME: " + id);
    }
    if (!service::isValidUTF8(part)) throw std::invalid_argument("repository id is not UTF-8: " + id);
  }
  return parts;
}

// A view's entries by path, with the folders they imply added; names the wire cannot
// carry (not UTF-8) are left out with what lies below them.
std::map<std::string, RepositoryEntry> entriesByPath(const RepositoryView& view, const Logger& log) {
  // Keyed by path, so when a view lists a path twice the later entry wins. The sorted map is also
  // what publish() walks to build the nodes.
  std::map<std::string, RepositoryEntry> byPath;
  size_t unservable = 0;
  for (const auto& entry : view.entries) {
    if (entry.path.empty()) throw std::invalid_argument(view.id + ": an entry has an empty path");
    bool servable = true;
    // The bound is `<=` so that a trailing slash yields one last, empty component for
    // validateName: "a/" is checked as "a" and then "". For plain "a", start becomes 2 after the
    // first pass and the loop ends.
    for (size_t start = 0; start <= entry.path.size();) {
      size_t end = entry.path.find('/', start);
      if (end == std::string::npos) end = entry.path.size();
      const std::string component = entry.path.substr(start, end - start);
      try {
        service::FileService::validateName(component);
      } catch (const ServiceFailure&) {
        throw std::invalid_argument(view.id + ": bad entry path " + entry.path);
      }
      if (!service::isValidUTF8(component)) servable = false;
      start = end + 1;
    }
    // An entry below a folder with an unservable name contains that name in its own path, so it is
    // dropped by the same test and cannot bring the folder back as an implied one.
    if (!servable) {
      ++unservable;
      continue;
    }
    byPath[entry.path] = entry;
  }
  if (unservable > 0) log.error(view.id + ": " + std::to_string(unservable) + " entries with names that are not UTF-8 are not served");
  std::vector<std::string> implied;
  for (const auto& [path, entry] : byPath) {
    // Visits every proper ancestor: "a/b/c.txt" checks "a" and then "a/b". An ancestor that is
    // listed must be a real folder. A submodule is refused too, although typeOf() shows it as a
    // folder, because it is served empty.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      const std::string folder = path.substr(0, slash);
      auto it = byPath.find(folder);
      if (it == byPath.end()) {
        implied.push_back(folder);
      } else if (typeOf(it->second) != NodeType::dir || it->second.mode == 0160000) {
        throw std::invalid_argument(view.id + ": " + path + " lies below an entry that is not a folder");
      }
    }
  }
  // The same folder may be in the list many times, once for each entry below it; emplace keeps the
  // first and ignores the rest.
  for (const auto& folder : implied) {
    RepositoryEntry entry;
    entry.path = folder;
    entry.mode = 040000;
    byPath.emplace(folder, std::move(entry));
  }
  return byPath;
}

// "src/lib/a.c" gives "src/lib", and a top-level "README" gives "", which is the key of the
// repository folder in CatalogueRepository::paths.
std::string parentPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string lastName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The number an operation is about: the tree (catalogue or delegate) that answers it.
uint64_t subjectOf(const ServiceRequest& request) {
  // These operations name a parent folder and a child name, so the parent decides which tree
  // answers. A statfs without an inode falls back to 1, the catalogue's root.
  static const std::unordered_set<std::string> byParent = {"lookup", "create", "mkdir", "symlink", "unlink", "rmdir"};
  if (byParent.count(request.op)) return ServiceRequest::require(request.parent);
  if (request.op == "statfs") return request.inode.value_or(1);
  return ServiceRequest::require(request.inode);
}

}  // namespace

// The root takes number and generation 1, which is why both counters start at 2. It is entered in
// `nodes` like other nodes but is in neither `owners` nor `repositories`, so neither publish() nor
// remove() retires it. The call is written host::dataFolder() because the member of the same name
// would hide the function here.
CatalogueTree::State::State(ContentSource& contents, CatalogueTiming timing)
    : contents(contents),
      timing(timing),
      uid(static_cast<uint32_t>(::getuid())),
      gid(static_cast<uint32_t>(::getgid())),
      startNS(realtimeNS()),
      dataFolder(host::dataFolder()),
      nextHandle(randomHandleBase()) {
  root = std::make_shared<CatalogueNode>();
  root->number = 1;
  root->generation = 1;
  root->role = CatalogueNode::Role::root;
  root->timeNS = startNS;
  nodes.emplace(1, root);
}

// Looks for a number kept from an earlier process before drawing a new one. Both paths enter the
// node in `nodes`, but the caller still has to link it into its parent's `children` and fill in
// its times and entry.
std::shared_ptr<CatalogueNode> CatalogueTree::State::newNodeLocked(CatalogueNode::Role role, NodeType type,
                                                                   const std::string& key) {
  ++version;
  if (auto kept = keptNodes.find(key); kept != keptNodes.end()) {
    KeptNode numbers = std::move(kept->second);
    // Taken out even if the test below turns it down: the object now gets a fresh number, and the
    // kept one must not be offered for it again.
    keptNodes.erase(kept);
    auto there = nodes.find(numbers.number);
    // Only a number of the catalogue's own range, for an object of the same type, that no
    // other node took meanwhile.
    if (numbers.type == type && numbers.role == role && DelegatedRepository::slotOf(numbers.number) == 0 &&
        (there == nodes.end() || there->second == numbers.node)) {
      // A node that was handed over is reused as the object it is, so the references and handles
      // already on it carry on. Otherwise only the number and generation are restored.
      auto node = numbers.node ? numbers.node : std::make_shared<CatalogueNode>();
      node->number = numbers.number;
      node->generation = numbers.generation;
      node->role = role;
      node->type = type;
      node->live = true;
      nodes[node->number] = node;
      return node;
    }
  }
  // The catalogue's own numbers stay below the first delegated slot.
  if (nextNumber > DelegatedRepository::kLocalMask) throw std::length_error("the catalogue ran out of numbers");
  auto node = std::make_shared<CatalogueNode>();
  // Number and generation come from separate counters, and both only rise here, so a number drawn
  // on this path is not one this counter has given before.
  node->number = nextNumber++;
  node->generation = nextGeneration++;
  node->role = role;
  node->type = type;
  nodes.emplace(node->number, node);
  return node;
}

std::shared_ptr<CatalogueNode> CatalogueTree::State::liveNodeLocked(uint64_t number) const {
  auto it = nodes.find(number);
  if (it == nodes.end() || !it->second->live) throw ServiceFailure(darwin::kESTALE);
  return it->second;
}

// A node leaves the table only when it is neither live nor held. The identity check matters
// because the number may meanwhile belong to another node object, which must not be erased in its
// place.
void CatalogueTree::State::dropIfUnheldLocked(const std::shared_ptr<CatalogueNode>& node) {
  if (node->live || node->held()) return;
  auto it = nodes.find(node->number);
  if (it != nodes.end() && it->second == node) nodes.erase(it);
}

// Clearing `children` lets go of the nodes below, so a retired folder that a client still holds
// does not keep its former contents in memory. The node itself stays findable by number until its
// last reference or handle goes, so that forget() can still account for it.
void CatalogueTree::State::retireLocked(const std::shared_ptr<CatalogueNode>& node) {
  node->live = false;
  node->children.clear();
  dropIfUnheldLocked(node);
}

// The folder is normally also in `paths` under "", so it is retired twice; the second call finds
// nothing left to do. The delegate is only marked stale and stays in `delegates`, so callers must
// run dropIdleDelegates() once they have released the mutex.
void CatalogueTree::State::retireRepositoryLocked(CatalogueRepository& repository) {
  for (auto& [path, node] : repository.paths) retireLocked(node);
  repository.paths.clear();
  if (repository.folder) retireLocked(repository.folder);
  repository.folder = nullptr;
  if (repository.delegate) repository.delegate->makeStale();
  repository.delegate = nullptr;
}

// Counts are kept per client, which lets releaseClient() take back everything one client holds
// without touching the others.
bool CatalogueTree::State::referenceLocked(const std::shared_ptr<CatalogueNode>& node, ClientId client) {
  if (!node->live) return false;
  ++node->references[client];
  return true;
}

// Finds stale delegates as well, as long as they are in the table; a caller that must not use one
// has to ask stale() itself. ESTALE here means that the whole slot is gone.
std::shared_ptr<DelegatedRepository> CatalogueTree::State::delegateOf(uint64_t number) const {
  std::lock_guard lock(mutex);
  auto it = delegates.find(DelegatedRepository::slotOf(number));
  if (it == delegates.end()) throw ServiceFailure(darwin::kESTALE);
  return it->second;
}

// The slot is tested before locking because delegateOf() takes the same non-recursive mutex. An
// unknown or retired number gives nullptr rather than an error: the request then goes to the
// catalogue's own operation, which looks the number up and fails there, as getXattr() does through
// liveNodeLocked().
std::shared_ptr<DelegatedRepository> CatalogueTree::State::treeOf(uint64_t number) const {
  if (DelegatedRepository::slotOf(number) != 0) return delegateOf(number);
  std::lock_guard lock(mutex);
  auto it = nodes.find(number);
  if (it == nodes.end() || !it->second->live) return nullptr;
  return it->second->delegate;
}

std::shared_ptr<DelegatedRepository> CatalogueTree::State::treeOf(const ServiceRequest& request,
                                                                  uint64_t subject) const {
  // A handle belongs to the tree that opened it, whatever the folder it was opened on has
  // become since: a handle on the repository folder opened while it was virtual is the
  // catalogue's, one opened while it was prepared the (possibly stale) delegate's.
  if (request.handle) {
    // Handle numbers carry the slot in the same way as node numbers, so slotOf() works on both.
    if (DelegatedRepository::slotOf(*request.handle) == 0) return nullptr;
    return delegateOf(*request.handle);
  }
  return treeOf(subject);
}

// One batch may mix numbers of several trees. The catalogue's own are settled under a single lock,
// while the others are grouped by slot so that each delegate gets one call, made without the lock.
// Numbers that are no longer known are ignored.
void CatalogueTree::State::forget(const References& references, ClientId client) {
  std::map<uint64_t, References> delegated;
  {
    std::lock_guard lock(mutex);
    for (const auto& [number, count] : references) {
      // A repository folder's number is the catalogue's, delegated or not, and so are its references.
      if (DelegatedRepository::slotOf(number) != 0) {
        delegated[DelegatedRepository::slotOf(number)].emplace_back(number, count);
        continue;
      }
      auto it = nodes.find(number);
      if (it == nodes.end()) continue;
      // A copy and not a reference: dropIfUnheldLocked() may erase this very table entry, and the
      // node has to outlive that call.
      const auto node = it->second;
      auto held = node->references.find(client);
      if (held == node->references.end()) continue;
      // Giving back more than is held stops at zero instead of wrapping the unsigned count: with 3
      // held and 5 forgotten, min(3, 5) = 3 is subtracted and the client's entry goes.
      held->second -= std::min(held->second, count);
      if (held->second == 0) node->references.erase(held);
      dropIfUnheldLocked(node);
    }
  }
  for (const auto& [slot, group] : delegated) {
    std::shared_ptr<DelegatedRepository> delegate;
    {
      std::lock_guard lock(mutex);
      auto it = delegates.find(slot);
      if (it == delegates.end()) continue;
      delegate = it->second;
    }
    delegate->forget(group, client);
  }
  if (!delegated.empty()) dropIdleDelegates();
}

// Works in two passes because accounting() is asked without the mutex. Call it only with the mutex
// released. A delegate that still has references or handles is left for a later call, made after a
// forget, a release or a client's departure.
void CatalogueTree::State::dropIdleDelegates() {
  std::vector<std::shared_ptr<DelegatedRepository>> stale;
  {
    std::lock_guard lock(mutex);
    for (const auto& [slot, delegate] : delegates) {
      if (delegate->stale()) stale.push_back(delegate);
    }
  }
  for (const auto& delegate : stale) {
    const auto held = delegate->accounting();
    if (held.lookupReferences != 0 || held.handles != 0 || held.directoryHandles != 0) continue;
    std::lock_guard lock(mutex);
    // The lock was released in between, so another thread may have dropped the delegate already;
    // only the same object is erased.
    auto it = delegates.find(delegate->slot());
    if (it != delegates.end() && it->second == delegate) delegates.erase(it);
  }
}

CatalogueTree::CatalogueTree(ContentSource& contents, CatalogueTiming timing)
    : state_(std::make_unique<State>(contents, timing)) {}

CatalogueTree::~CatalogueTree() = default;

// Works in three steps: check the view, build a new delegate if one is needed, then switch the
// tree over in one locked section. Operations that take the mutex therefore meet the old view or
// the new one, never a half-built mixture. A view that fails the checks throws before anything in
// the state has changed.
void CatalogueTree::publish(RepositoryView view) {
  State& state = *state_;
  const auto [owner, name] = ownerAndName(view.id);
  std::map<std::string, RepositoryEntry> entries;
  std::shared_ptr<DelegatedRepository> delegate;
  if (view.kind == RepositoryView::Kind::virtualTree) {
    entries = entriesByPath(view, state.log);
  } else {
    if (view.workTree.empty() || view.workTree.front() != '/') {
      throw std::invalid_argument(view.id + ": the working tree is not an absolute path");
    }
    // Slot 0 stands for "no new delegate needed". It stays 0 when the repository is already served
    // from this same working tree, and then the present delegate carries on with its numbers and
    // handles.
    uint64_t slot = 0;
    uint64_t number = 0;
    uint64_t generation = 0;
    std::optional<KeptDelegate> earlier;
    auto newSlotLocked = [&] {
      if (state.nextSlot > DelegatedRepository::kMaximumSlot) throw std::length_error("no slot left for " + view.id);
      slot = state.nextSlot++;
      ++state.version;
    };
    {
      std::lock_guard lock(state.mutex);
      auto it = state.repositories.find(view.id);
      const bool kept = it != state.repositories.end() && it->second.delegate &&
                        it->second.delegate->workTree() == view.workTree;
      if (!kept) {
        // The working tree an earlier process served: the same slot, so the same numbers.
        auto before = state.keptDelegates.find(view.id);
        // The kept slot is taken up only if the path of the working tree is unchanged and no
        // delegate occupies it now. Otherwise numbers handed out for one tree could come to mean
        // files of another. Either way the kept record is used up below.
        if (before != state.keptDelegates.end() && before->second.workTree == view.workTree &&
            !state.delegates.count(before->second.slot)) {
          earlier = std::move(before->second);
          slot = earlier->slot;
        } else {
          newSlotLocked();
        }
        if (before != state.keptDelegates.end()) state.keptDelegates.erase(before);
        // The repository folder keeps its number and generation, whatever its kind, and
        // across a restart.
        const auto keptFolder = state.keptNodes.find("r\t" + view.id);
        // Sources in order of preference: the folder now in the tree, the one kept from an earlier
        // process, a new number. The kept record is only read here and is erased in the second
        // locked section, when the folder is really installed.
        if (it != state.repositories.end() && it->second.folder && it->second.folder->live) {
          number = it->second.folder->number;
          generation = it->second.folder->generation;
        } else if (keptFolder != state.keptNodes.end() && DelegatedRepository::slotOf(keptFolder->second.number) == 0 &&
                   keptFolder->second.type == NodeType::dir && !state.nodes.count(keptFolder->second.number)) {
          number = keptFolder->second.number;
          generation = keptFolder->second.generation;
        } else {
          if (state.nextNumber > DelegatedRepository::kLocalMask) throw std::length_error("the catalogue ran out of numbers");
          number = state.nextNumber++;
          generation = state.nextGeneration++;
          ++state.version;
        }
      }
    }
    if (slot != 0) {
      try {
        // Built without the mutex, so other operations go on meanwhile. The number and generation
        // passed in become those of the delegate's root, which is how the folder looks the same to
        // clients whichever tree answers for it.
        delegate = std::make_shared<DelegatedRepository>(slot, view.workTree, number, generation);
      } catch (const ServiceFailure& failure) {
        throw std::runtime_error(view.id + ": cannot serve the working tree " + view.workTree + " (error " +
                                 std::to_string(failure.errorNumber()) + ")");
      }
      if (earlier && !restoreDelegate(*delegate, *earlier, state.log)) {
        // Its numbers cannot be known: a slot of its own keeps them apart from the old ones.
        {
          std::lock_guard lock(state.mutex);
          newSlotLocked();
        }
        delegate = std::make_shared<DelegatedRepository>(slot, view.workTree, number, generation);
      }
    }
  }

  {
    // The state may have changed since the first lock, so the repository is looked up afresh and
    // its folder is compared with the delegate's root number below.
    std::lock_guard lock(state.mutex);
    CatalogueRepository& repository = state.repositories[view.id];
    repository.id = view.id;
    repository.owner = owner;
    repository.name = name;
    repository.kind = view.kind;

    if (view.kind == RepositoryView::Kind::virtualTree) {
      // Back from a working tree: what it handed out turns stale, the folder stays.
      if (repository.delegate) {
        repository.delegate->makeStale();
        repository.delegate = nullptr;
        if (repository.folder) repository.folder->delegate = nullptr;
      }
      // A path keeps its node while it keeps its type; the rest is new.
      auto reuse = [&](const std::string& path, CatalogueNode::Role role, NodeType type) {
        // A path that changes type, say from file to folder, must not keep its number, because
        // clients may remember that number as the old type. It gets a new node, and the old one is
        // retired further down.
        auto it = repository.paths.find(path);
        if (it != repository.paths.end() && it->second->live && it->second->type == type) return it->second;
        return state.newNodeLocked(role, type, path.empty() ? "r\t" + view.id : "e\t" + view.id + "\t" + path);
      };
      std::unordered_map<std::string, std::shared_ptr<CatalogueNode>> paths;
      auto folder = reuse("", CatalogueNode::Role::repository, NodeType::dir);
      paths.emplace("", folder);
      for (auto& [path, entry] : entries) {
        auto node = reuse(path, CatalogueNode::Role::entry, typeOf(entry));
        // A size learnt from the content still holds for the same blob.
        if (!entry.size && node->entry.oid == entry.oid) entry.size = node->entry.size;
        // Only the mapped entry is moved from; `path` is the map's key and is still intact for the
        // next line.
        node->entry = std::move(entry);
        paths.emplace(path, node);
      }
      // Every reused node must lose its old children before the next loop links new ones. Done in
      // a single loop, clearing a folder could throw away children just added to it.
      for (auto& [path, node] : paths) {
        node->repositoryId = view.id;
        node->timeNS = view.commitTimeNS;
        node->children.clear();
      }
      for (auto& [path, node] : paths) {
        // For "src/main.c" this sets paths.at("src")->children["main.c"]. at() finds the parent
        // because entriesByPath() added each missing folder, and for a top-level name the parent
        // is "", entered above.
        if (!path.empty()) paths.at(parentPath(path))->children[lastName(path)] = node;
      }
      // Retires what the new view does not carry on: paths that are gone, and paths whose node was
      // replaced because the type changed. Both are still in the old map, which is replaced only
      // after this loop.
      for (auto& [path, node] : repository.paths) {
        auto it = paths.find(path);
        if (it == paths.end() || it->second != node) state.retireLocked(node);
      }
      repository.paths = std::move(paths);
      repository.folder = folder;
    } else {
      // The virtual entries are gone; the folder is the working tree's root from now on.
      for (auto& [path, node] : repository.paths) {
        if (!path.empty()) state.retireLocked(node);
      }
      repository.paths.clear();
      // No delegate was built when the same working tree is published again; then only the time
      // and the owner's links are refreshed.
      if (delegate) {
        auto folder = repository.folder;
        if (!folder || !folder->live || folder->number != delegate->rootNumber()) {
          // A first view, one after a restart, or one that raced with another of the same
          // repository. The folder's references come along when they were handed over.
          std::shared_ptr<CatalogueNode> handed;
          if (auto kept = state.keptNodes.find("r\t" + view.id); kept != state.keptNodes.end()) {
            if (kept->second.node && kept->second.number == delegate->rootNumber()) handed = kept->second.node;
            state.keptNodes.erase(kept);
          }
          if (folder && folder != handed) state.retireLocked(folder);
          // The handed-over node is preferred since it carries the references of an earlier
          // process. Number and generation are copied from the delegate so that the two agree on
          // the root.
          folder = handed ? handed : std::make_shared<CatalogueNode>();
          folder->live = true;
          folder->number = delegate->rootNumber();
          folder->generation = delegate->rootGeneration();
          folder->role = CatalogueNode::Role::repository;
          ++state.version;
        }
        folder->repositoryId = view.id;
        folder->children.clear();
        // The former delegate remains in `delegates` under its own slot, so handles opened on it
        // can still be closed; dropIdleDelegates() removes it once nothing is held.
        if (repository.delegate) repository.delegate->makeStale();
        folder->delegate = delegate;
        state.nodes[folder->number] = folder;
        state.delegates.emplace(delegate->slot(), delegate);
        repository.folder = folder;
        repository.delegate = delegate;
      }
      // Keeps the folder under "" as in a virtual view, so that a later switch back finds it
      // through `reuse` and keeps its number.
      repository.paths.emplace("", repository.folder);
      repository.folder->timeNS = view.commitTimeNS;
    }

    auto& ownerNode = state.owners[owner];
    if (!ownerNode) ownerNode = state.newNodeLocked(CatalogueNode::Role::owner, NodeType::dir, "o\t" + owner);
    // remove() retired this owner when its last repository went, and the node may have left
    // `nodes` then. Entering it again under its old number makes that number valid once more.
    if (!ownerNode->live) {
      ownerNode->live = true;
      state.nodes[ownerNode->number] = ownerNode;
    }
    // An owner's time only moves forward: after views with commit times 100 and 80 it stays at
    // 100.
    ownerNode->timeNS = std::max(ownerNode->timeNS, view.commitTimeNS);
    ownerNode->children[name] = repository.folder;
    state.root->children[owner] = ownerNode;
  }
  state.dropIdleDelegates();
}

// Retires the repository and, if it was the owner's last, takes the owner folder out of the root
// too. The owner's node stays in `owners`, ready for publish() to revive. An unknown id changes
// nothing in the tree.
void CatalogueTree::remove(const std::string& id) {
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    ++state.version;
    auto it = state.repositories.find(id);
    if (it == state.repositories.end()) return;
    CatalogueRepository& repository = it->second;
    state.retireRepositoryLocked(repository);
    auto owner = state.owners.find(repository.owner);
    if (owner != state.owners.end()) {
      owner->second->children.erase(repository.name);
      if (owner->second->children.empty()) {
        state.root->children.erase(repository.owner);
        state.retireLocked(owner->second);
      }
    }
    state.repositories.erase(it);
  }
  state.dropIdleDelegates();
}

ServiceReply CatalogueTree::perform(const ServiceRequest& request, ClientId client) {
  State& state = *state_;
  using Operation = ServiceReply (State::*)(const ServiceRequest&, ClientId);
  // The table serves two purposes: an operation missing from it is refused with ENOTSUP before a
  // tree is chosen, so delegates see only names listed here, and the member pointer is used when
  // the catalogue answers itself.
  static const std::unordered_map<std::string, Operation> operations = {
      {"lookup", &State::lookup},
      {"getattr", &State::getattr},
      {"setattr", &State::readOnly},
      {"open", &State::open},
      {"opendir", &State::opendir},
      {"readdir", &State::readdir},
      {"releasedir", &State::releasedir},
      {"release", &State::release},
      {"flush", &State::flushOrSync},
      {"fsync", &State::flushOrSync},
      {"create", &State::readOnly},
      {"mkdir", &State::readOnly},
      {"unlink", &State::readOnly},
      {"rmdir", &State::readOnly},
      {"rename", &State::readOnly},
      {"readlink", &State::readlink},
      {"symlink", &State::readOnly},
      {"statfs", &State::statfs},
      {"listxattr", &State::listxattr},
      {"removexattr", &State::readOnly},
  };
  // Forgets are handled before a tree is chosen, since they must work for retired nodes and stale
  // delegates and a batch can span several trees.
  if (request.op == "forget") {
    state.forget({{ServiceRequest::require(request.inode), ServiceRequest::require(request.n)}}, client);
    return {};
  }
  if (request.op == "batchforget") {
    state.forget(ServiceRequest::require(request.forgets), client);
    return {};
  }
  auto it = operations.find(request.op);
  if (it == operations.end()) throw ServiceFailure(darwin::kENOTSUP);

  uint64_t subject = 0;
  std::shared_ptr<DelegatedRepository> delegate;
  if (request.op == "rename") {
    subject = ServiceRequest::require(request.oldParent);
    delegate = state.treeOf(subject);
    // Compares the trees of both parents. Two different working trees, or a working tree and the
    // catalogue, give EXDEV. Two folders of the catalogue's own both yield nullptr, so they pass
    // this test and end in readOnly.
    if (delegate != state.treeOf(ServiceRequest::require(request.newParent))) throw ServiceFailure(darwin::kEXDEV);
  } else {
    subject = subjectOf(request);
    delegate = state.treeOf(request, subject);
  }
  if (!delegate) return (state.*(it->second))(request, client);

  // A replaced working tree still closes what was open on it: a close flushes, then releases.
  const bool giveBack = request.op == "release" || request.op == "releasedir";
  const bool closing = giveBack || request.op == "flush" || request.op == "fsync";
  if (delegate->stale() && !closing) throw ServiceFailure(darwin::kESTALE);
  ServiceReply reply = delegate->perform(request, client);
  // This may have been the last handle on a replaced working tree, in which case the delegate can
  // go now.
  if (giveBack && delegate->stale()) state.dropIdleDelegates();
  return reply;
}

// Undoes what a reply granted when the client never received it: one reference for a lookup, one
// for each entry of a readdir, and the handle of an open or opendir. Without this they would count
// as held until the client goes. The tree is chosen as in perform(), so request and reply must be
// the pair that belongs together.
void CatalogueTree::withdraw(const ServiceRequest& request, const ServiceReply& reply, ClientId client) noexcept {
  State& state = *state_;
  try {
    const uint64_t subject = request.op == "rename" ? ServiceRequest::require(request.oldParent) : subjectOf(request);
    if (auto delegate = state.treeOf(request, subject)) {
      delegate->withdraw(request, reply, client);
      state.dropIdleDelegates();
      return;
    }
    References references;
    if (reply.node && request.op == "lookup") references.emplace_back(reply.node->inode, 1);
    if (reply.entries && request.op == "readdir") {
      for (const auto& entry : *reply.entries) references.emplace_back(entry.node.inode, 1);
    }
    if (!references.empty()) state.forget(references, client);
    if (reply.handle && (request.op == "open" || request.op == "opendir")) {
      state.removeHandle(*reply.handle, subject, request.op == "opendir");
    }
  } catch (const std::exception& error) {
    state.log.error(std::string("Withdrawing an undelivered reply failed: ") + error.what());
  }
}

void CatalogueTree::releaseClient(ClientId client) {
  State& state = *state_;
  // Declared outside the locked block so that the handles collected here, if these are the last
  // owners, are destroyed after the mutex is released.
  std::vector<std::shared_ptr<CatalogueHandle>> closing;  // closed outside the lock
  std::vector<std::shared_ptr<DelegatedRepository>> delegates;
  {
    std::lock_guard lock(state.mutex);
    for (auto it = state.handles.begin(); it != state.handles.end();) {
      if (it->second->client != client) {
        ++it;
        continue;
      }
      // Handles go before the nodes are swept: held() has to see the lowered count, or a retired
      // node kept only by this client's handle would stay in the table.
      --it->second->node->handles;
      closing.push_back(it->second);
      it = state.handles.erase(it);
    }
    for (auto it = state.nodes.begin(); it != state.nodes.end();) {
      it->second->references.erase(client);
      if (!it->second->live && !it->second->held()) {
        it = state.nodes.erase(it);
      } else {
        ++it;
      }
    }
    // The shared_ptrs are copied so that each delegate can release the client without the mutex,
    // even if another thread drops it from the table meanwhile.
    for (const auto& [slot, delegate] : state.delegates) delegates.push_back(delegate);
  }
  for (const auto& delegate : delegates) delegate->releaseClient(client);
  state.dropIdleDelegates();
}

// Routed by the slot in the inode alone. Unlike perform(), nothing here asks whether the delegate
// is stale; a slot already dropped gives ESTALE through delegateOf().
service::ReadPlan CatalogueTree::planRead(uint64_t inode, uint64_t handle, uint64_t offset, uint64_t size) {
  if (DelegatedRepository::slotOf(inode) != 0) return state_->delegateOf(inode)->planRead(inode, handle, offset, size);
  return state_->planRead(inode, handle, offset, size);
}

// Slot 0 covers the root, owners, repository folders and virtual entries, none of which can be
// written, so EROFS is the answer whatever the handle or offset.
uint64_t CatalogueTree::write(uint64_t inode, uint64_t handle, uint64_t offset, std::string_view data) {
  if (DelegatedRepository::slotOf(inode) != 0) return state_->delegateOf(inode)->write(inode, handle, offset, data);
  throw ServiceFailure(darwin::kEROFS);
}

// Uses treeOf() and not the slot alone, because a prepared repository's folder has a catalogue
// number while its attributes belong to the working tree.
std::string CatalogueTree::getXattr(uint64_t inode, const std::string& name) {
  if (auto delegate = state_->treeOf(inode)) {
    if (delegate->stale()) throw ServiceFailure(darwin::kESTALE);
    return delegate->getXattr(inode, name);
  }
  // The name is checked before the node, so a bad name is reported as such even for a number that
  // is no longer served. For a live node the answer is then ENOATTR.
  service::FileService::validateXattrName(name);
  {
    std::lock_guard lock(state_->mutex);
    state_->liveNodeLocked(inode);
  }
  // Virtual entries carry no extended attributes.
  throw ServiceFailure(darwin::kENOATTR, true);
}

void CatalogueTree::setXattr(uint64_t inode, const std::string& name, std::string_view value,
                             service::XattrPolicy policy) {
  if (auto delegate = state_->treeOf(inode)) {
    if (delegate->stale()) throw ServiceFailure(darwin::kESTALE);
    delegate->setXattr(inode, name, value, policy);
    return;
  }
  // Same order of checks as getXattr(), so a retired node gives ESTALE and EROFS is left for nodes
  // that are still served.
  service::FileService::validateXattrName(name);
  {
    std::lock_guard lock(state_->mutex);
    state_->liveNodeLocked(inode);
  }
  throw ServiceFailure(darwin::kEROFS);
}

// Adds the catalogue's own counts to those of every delegate in the table, stale ones included
// while they are still held. The delegates are asked one by one after the mutex is released, so
// under load the total is not a snapshot of a single moment.
service::NodeAccounting CatalogueTree::accounting() const {
  const State& state = *state_;
  service::NodeAccounting total;
  std::vector<std::shared_ptr<DelegatedRepository>> delegates;
  {
    std::lock_guard lock(state.mutex);
    for (const auto& [number, node] : state.nodes) {
      for (const auto& [client, count] : node->references) total.lookupReferences += count;
    }
    for (const auto& [number, handle] : state.handles) {
      ++(handle->directory ? total.directoryHandles : total.handles);
    }
    for (const auto& [slot, delegate] : state.delegates) delegates.push_back(delegate);
  }
  for (const auto& delegate : delegates) {
    const auto held = delegate->accounting();
    total.lookupReferences += held.lookupReferences;
    total.handles += held.handles;
    total.directoryHandles += held.directoryHandles;
  }
  return total;
}

}  // namespace velmora::host
