// What the catalogue keeps for a later process of the host, and what it hands over to a
// new one (--replace).
//
// Kept: every live node of the catalogue's own by what it is (an owner's name, a
// repository's id, the path of a virtual repository's entry), with its number, generation,
// role and type; and every prepared repository's slot, its folder's generation, its working
// tree and its FileService's own kept state. Restored numbers wait in `keptNodes` and
// `keptDelegates` until publish() brings their objects back (newNodeLocked takes them), so
// the host publishes its repositories before the first request is answered. An object that
// is not published again, or comes back with another type, leaves its number unknown:
// ESTALE, never another object.
//
// Handed over, beyond that: the lookup references per client, the handles (a virtual file
// whose content was opened passes that descriptor; a folder's listing is read again from
// the same view), and each prepared repository's FileService hand-over with its
// descriptors. Nodes that clients hold come across as nodes, held but not live, until
// publish() revives them; what is never published again can still be given back.
#include <sys/stat.h>

#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "host/catalogue/CatalogueState.h"
#include "host/catalogue/CatalogueTree.h"

namespace velmora::host {

using service::ClientId;
using service::NodeType;

namespace {

constexpr const char* kKeptHeading = "lumatrove-catalogue 1";
constexpr const char* kHandOverHeading = "lumatrove-catalogue-hand-over 1";
// How far a restored catalogue's new numbers start above the kept ones: numbers handed out
// after the last save (it runs at most every 0.1 s) must not come back for other objects.
constexpr uint64_t kNumberGap = uint64_t{1} << 24;
constexpr uint64_t kSlotGap = 64;

std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* roleWord(CatalogueNode::Role role) {
  switch (role) {
    case CatalogueNode::Role::root: return "root";
    case CatalogueNode::Role::owner: return "owner";
    case CatalogueNode::Role::repository: return "repository";
    case CatalogueNode::Role::entry: return "entry";
  }
  return "entry";
}

std::optional<CatalogueNode::Role> roleFromWord(const std::string& word) {
  if (word == "owner") return CatalogueNode::Role::owner;
  if (word == "repository") return CatalogueNode::Role::repository;
  if (word == "entry") return CatalogueNode::Role::entry;
  return std::nullopt;
}

uint64_t randomIn(uint64_t low, uint64_t high) {
  std::random_device entropy;
  return std::uniform_int_distribution<uint64_t>(low, high)(entropy);
}

[[noreturn]] void malformed(const std::string& what) {
  throw std::runtime_error("the catalogue's state is malformed: " + what);
}

// One node or delegate as written; the delegates' states follow their lines.
struct NodeRecord {
  std::string key;
  KeptNode numbers;
};
struct DelegateRecord {
  std::string id;
  KeptDelegate kept;
  size_t firstDescriptor = 0;
  size_t descriptorCount = 0;
};
struct HandleRecord {
  uint64_t number = 0, node = 0;
  ClientId client = 0;
  bool directory = false;
  long descriptor = -1;
};
struct ReferenceRecord {
  uint64_t node = 0;
  ClientId client = 0;
  uint64_t count = 0;
};
struct Parsed {
  uint64_t nextNumber = 0, nextGeneration = 0, nextSlot = 0, nextHandle = 0;
  std::vector<NodeRecord> nodes;
  std::vector<DelegateRecord> delegates;
  std::vector<HandleRecord> handles;
  std::vector<ReferenceRecord> references;
};

Parsed parse(const std::string& text, bool handOver, size_t descriptors) {
  Parsed parsed;
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != (handOver ? kHandOverHeading : kKeptHeading)) {
    malformed("not a state of this version");
  }
  {
    if (!std::getline(lines, line)) malformed("no counters");
    std::istringstream fields(line);
    std::string word;
    if (!(fields >> word >> parsed.nextNumber >> parsed.nextGeneration >> parsed.nextSlot) || word != "next" ||
        parsed.nextNumber < 2 || parsed.nextNumber + kNumberGap > DelegatedRepository::kLocalMask ||
        parsed.nextGeneration < 2 || parsed.nextGeneration > UINT64_MAX / 2 || parsed.nextSlot < 1 ||
        parsed.nextSlot + kSlotGap > DelegatedRepository::kMaximumSlot) {
      malformed("bad counters");
    }
    if (handOver && !(fields >> parsed.nextHandle)) malformed("no handle counter");
  }
  bool ended = false;
  while (std::getline(lines, line)) {
    if (line == "end") {
      ended = true;
      break;
    }
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "node") {
      NodeRecord record;
      std::string role, type, key;
      if (!(fields >> record.numbers.number >> record.numbers.generation >> role >> type)) malformed(line);
      std::getline(fields >> std::ws, key);
      try {
        record.key = nlohmann::json::parse(key).get<std::string>();
      } catch (const std::exception&) {
        malformed(line);
      }
      const auto knownRole = roleFromWord(role);
      const auto knownType = service::nodeTypeFromWord(type);
      const uint64_t slot = DelegatedRepository::slotOf(record.numbers.number);
      const bool inRange = slot == 0 ? record.numbers.number >= 2 && record.numbers.number < parsed.nextNumber
                                     : slot < parsed.nextSlot;
      if (!knownRole || !knownType || !inRange || record.numbers.generation >= parsed.nextGeneration ||
          record.key.empty()) {
        malformed(line);
      }
      record.numbers.role = *knownRole;
      record.numbers.type = *knownType;
      parsed.nodes.push_back(std::move(record));
    } else if (kind == "delegate") {
      DelegateRecord record;
      size_t bytes = 0;
      std::string names;
      if (!(fields >> record.kept.slot >> record.kept.rootGeneration >> bytes >> record.firstDescriptor >>
            record.descriptorCount)) {
        malformed(line);
      }
      std::getline(fields >> std::ws, names);
      try {
        const auto pair = nlohmann::json::parse(names);
        record.id = pair.at(0).get<std::string>();
        record.kept.workTree = pair.at(1).get<std::string>();
      } catch (const std::exception&) {
        malformed(line);
      }
      if (record.kept.slot == 0 || record.kept.slot >= parsed.nextSlot ||
          record.kept.rootGeneration >= parsed.nextGeneration || record.id.empty() ||
          record.firstDescriptor > descriptors || record.descriptorCount > descriptors - record.firstDescriptor ||
          bytes > text.size()) {
        malformed(line);
      }
      record.kept.state.resize(bytes);
      if (!lines.read(record.kept.state.data(), static_cast<std::streamsize>(bytes))) malformed("a state cut short");
      record.kept.handedOver = handOver;
      parsed.delegates.push_back(std::move(record));
    } else if (kind == "handle" && handOver) {
      HandleRecord record;
      int directory = 0;
      if (!(fields >> record.number >> record.node >> record.client >> directory >> record.descriptor) ||
          record.number == 0 || record.descriptor < -1 || record.descriptor >= static_cast<long>(descriptors)) {
        malformed(line);
      }
      record.directory = directory != 0;
      parsed.handles.push_back(record);
    } else if (kind == "references" && handOver) {
      ReferenceRecord record;
      if (!(fields >> record.node >> record.client >> record.count)) malformed(line);
      parsed.references.push_back(record);
    } else {
      malformed(line);
    }
  }
  if (!ended) malformed("cut short");
  return parsed;
}

}  // namespace

bool restoreDelegate(DelegatedRepository& delegate, KeptDelegate& kept, const Logger& log) {
  try {
    if (kept.handedOver) {
      std::vector<int> descriptors;
      for (auto& descriptor : kept.descriptors) descriptors.push_back(descriptor->release());
      kept.descriptors.clear();
      delegate.takeOver(kept.state, std::move(descriptors));
    } else {
      delegate.restoreState(kept.state);
    }
    return true;
  } catch (const std::exception& error) {
    log.error("The kept numbers of the working tree " + kept.workTree + " are refused: " + error.what());
    return false;
  }
}

uint64_t CatalogueTree::stateVersion() const {
  const State& state = *state_;
  uint64_t delegated = 0;
  std::lock_guard lock(state.mutex);
  for (const auto& [id, repository] : state.repositories) {
    if (repository.delegate) delegated += repository.delegate->stateVersion();
  }
  return (state.version.load() << 32) + delegated;
}

namespace {

// The lines of the catalogue's own numbers, which both formats share. Under the
// catalogue's mutex.
template <typename CatalogueState>
void writeNodesLocked(const CatalogueState& state, std::string& text) {
  auto node = [&text](const std::shared_ptr<CatalogueNode>& kept, const std::string& key) {
    if (!kept || !kept->live) return;
    text += "node " + std::to_string(kept->number) + " " + std::to_string(kept->generation) + " " +
            roleWord(kept->role) + " " + std::string(service::nodeTypeWord(kept->type)) + " " + quoted(key) + "\n";
  };
  for (const auto& [name, owner] : state.owners) node(owner, "o\t" + name);
  for (const auto& [id, repository] : state.repositories) {
    node(repository.folder, "r\t" + id);
    for (const auto& [path, entry] : repository.paths) {
      if (!path.empty()) node(entry, "e\t" + id + "\t" + path);
    }
  }
  // Numbers not published again yet: still the earlier process's, still to be kept.
  for (const auto& [key, numbers] : state.keptNodes) {
    text += "node " + std::to_string(numbers.number) + " " + std::to_string(numbers.generation) + " " +
            roleWord(numbers.role) + " " + std::string(service::nodeTypeWord(numbers.type)) + " " + quoted(key) + "\n";
  }
}

std::string delegateLine(uint64_t slot, uint64_t generation, size_t bytes, size_t first, size_t count,
                         const std::string& id, const std::string& workTree) {
  return "delegate " + std::to_string(slot) + " " + std::to_string(generation) + " " + std::to_string(bytes) + " " +
         std::to_string(first) + " " + std::to_string(count) + " " +
         nlohmann::json::array({id, workTree}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string CatalogueTree::keptState() const {
  const State& state = *state_;
  std::string text = std::string(kKeptHeading) + "\n";
  std::vector<std::pair<std::string, std::shared_ptr<DelegatedRepository>>> delegates;
  std::vector<std::pair<std::string, KeptDelegate>> waiting;
  {
    std::lock_guard lock(state.mutex);
    text += "next " + std::to_string(state.nextNumber) + " " + std::to_string(state.nextGeneration) + " " +
            std::to_string(state.nextSlot) + "\n";
    writeNodesLocked(state, text);
    for (const auto& [id, repository] : state.repositories) {
      if (repository.delegate && !repository.delegate->stale()) delegates.emplace_back(id, repository.delegate);
    }
    for (const auto& [id, kept] : state.keptDelegates) {
      if (!kept.handedOver) waiting.emplace_back(id, kept);
    }
  }
  // The FileServices answer on their own locks, outside the catalogue's.
  for (const auto& [id, delegate] : delegates) {
    const std::string kept = delegate->keptState();
    text += delegateLine(delegate->slot(), delegate->rootGeneration(), kept.size(), 0, 0, id, delegate->workTree());
    text += kept;
  }
  for (const auto& [id, kept] : waiting) {
    text += delegateLine(kept.slot, kept.rootGeneration, kept.state.size(), 0, 0, id, kept.workTree);
    text += kept.state;
  }
  text += "end\n";
  return text;
}

void CatalogueTree::restoreState(const std::string& text) {
  State& state = *state_;
  Parsed parsed = parse(text, false, 0);
  std::lock_guard lock(state.mutex);
  for (auto& record : parsed.nodes) state.keptNodes[record.key] = record.numbers;
  for (auto& record : parsed.delegates) state.keptDelegates[record.id] = std::move(record.kept);
  state.nextNumber = std::max(state.nextNumber, parsed.nextNumber + kNumberGap);
  state.nextGeneration = std::max(state.nextGeneration, parsed.nextGeneration + kNumberGap);
  state.nextSlot = std::max(state.nextSlot, parsed.nextSlot + kSlotGap);
  ++state.version;
}

void CatalogueTree::startClearOfLostState() {
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  // Far from anything the lost state could have reached: the catalogue's numbers below the
  // first slot, the slots in the upper half of their range.
  state.nextNumber = randomIn(uint64_t{1} << 32, uint64_t{1} << 38);
  state.nextGeneration = randomIn(uint64_t{1} << 32, uint64_t{1} << 48);
  state.nextSlot = randomIn(DelegatedRepository::kMaximumSlot / 2, DelegatedRepository::kMaximumSlot / 2 +
                                                                          DelegatedRepository::kMaximumSlot / 4);
  ++state.version;
}

std::optional<service::ServedTree::HandOver> CatalogueTree::handOver() const {
  const State& state = *state_;
  HandOver result;
  std::lock_guard lock(state.mutex);
  std::string text = std::string(kHandOverHeading) + "\n";
  text += "next " + std::to_string(state.nextNumber) + " " + std::to_string(state.nextGeneration) + " " +
          std::to_string(state.nextSlot) + " " + std::to_string(state.nextHandle) + "\n";
  writeNodesLocked(state, text);
  // No request runs: the delegates' own hand-overs are taken under the catalogue's lock.
  for (const auto& [id, repository] : state.repositories) {
    if (!repository.delegate || repository.delegate->stale()) continue;
    auto delegated = repository.delegate->handOver();
    if (!delegated) continue;
    text += delegateLine(repository.delegate->slot(), repository.delegate->rootGeneration(), delegated->state.size(),
                         result.descriptors.size(), delegated->descriptors.size(), id,
                         repository.delegate->workTree());
    text += delegated->state;
    result.descriptors.insert(result.descriptors.end(), delegated->descriptors.begin(), delegated->descriptors.end());
  }
  for (const auto& [number, handle] : state.handles) {
    if (!handle->node->live) continue;  // a replaced view's: not one the new process can serve
    long descriptor = -1;
    {
      std::lock_guard content(handle->mutex);
      if (handle->content) {
        descriptor = static_cast<long>(result.descriptors.size());
        result.descriptors.push_back(handle->content->fd.get());
      }
    }
    text += "handle " + std::to_string(number) + " " + std::to_string(handle->node->number) + " " +
            std::to_string(handle->client) + " " + (handle->directory ? "1 " : "0 ") + std::to_string(descriptor) +
            "\n";
  }
  for (const auto& [number, node] : state.nodes) {
    if (!node->live) continue;
    for (const auto& [client, count] : node->references) {
      text += "references " + std::to_string(number) + " " + std::to_string(client) + " " + std::to_string(count) +
              "\n";
    }
  }
  text += "end\n";
  result.state = std::move(text);
  return result;
}

void CatalogueTree::takeOver(const std::string& text, std::vector<int> descriptors) {
  State& state = *state_;
  // Owned from here on, whatever happens: what nothing takes closes on the way out.
  std::vector<std::shared_ptr<UniqueDescriptor>> owned;
  for (int fd : descriptors) owned.push_back(std::make_shared<UniqueDescriptor>(fd));
  Parsed parsed = parse(text, true, owned.size());

  std::lock_guard lock(state.mutex);
  std::unordered_map<uint64_t, std::string> keyOf;
  for (auto& record : parsed.nodes) {
    keyOf[record.numbers.number] = record.key;
    state.keptNodes[record.key] = record.numbers;
  }
  for (auto& record : parsed.delegates) {
    for (size_t i = 0; i < record.descriptorCount; ++i) {
      record.kept.descriptors.push_back(owned[record.firstDescriptor + i]);
    }
    state.keptDelegates[record.id] = std::move(record.kept);
  }
  // A held node, as a node: publish() makes it live again under its key.
  auto held = [&](uint64_t number) -> std::shared_ptr<CatalogueNode> {
    if (number == 1) return state.root;
    auto key = keyOf.find(number);
    if (key == keyOf.end()) return nullptr;
    KeptNode& numbers = state.keptNodes.at(key->second);
    if (!numbers.node) {
      numbers.node = std::make_shared<CatalogueNode>();
      numbers.node->number = numbers.number;
      numbers.node->generation = numbers.generation;
      numbers.node->role = numbers.role;
      numbers.node->type = numbers.type;
      numbers.node->live = false;
      state.nodes[numbers.number] = numbers.node;
    }
    return numbers.node;
  };
  for (const auto& record : parsed.references) {
    if (auto node = held(record.node)) node->references[record.client] += record.count;
  }
  for (const auto& record : parsed.handles) {
    auto node = held(record.node);
    // A handle on a node the state does not name stays unknown (EBADF).
    if (!node || state.handles.count(record.number)) continue;
    auto handle = std::make_shared<CatalogueHandle>(record.number, node, record.directory, record.client);
    if (record.directory) {
      handle->listed = true;
      handle->relist = true;
    } else if (record.descriptor >= 0) {
      auto& descriptor = owned[static_cast<size_t>(record.descriptor)];
      struct stat st {};
      if (descriptor->valid() && ::fstat(descriptor->get(), &st) == 0 && S_ISREG(st.st_mode)) {
        handle->content = std::make_shared<OpenContent>(descriptor->release(), static_cast<uint64_t>(st.st_size));
      }
    }
    ++node->handles;
    state.handles.emplace(record.number, std::move(handle));
  }
  state.nextNumber = std::max(state.nextNumber, parsed.nextNumber);
  state.nextGeneration = std::max(state.nextGeneration, parsed.nextGeneration);
  state.nextSlot = std::max(state.nextSlot, parsed.nextSlot);
  state.nextHandle = std::max(state.nextHandle, parsed.nextHandle);
  ++state.version;
}

}  // namespace velmora::host
