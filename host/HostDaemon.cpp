#include "host/HostDaemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "host/ActionURL.h"
#include "platform/AtomicFile.h"
#include "host/CatalogueMount.h"
#include "host/ContentStore.h"
#include "host/git/ChildProcess.h"
#include "host/ListingDownloads.h"
#include "host/control/ControlClient.h"
#include "host/HostState.h"
#include "host/RepositoryId.h"
#include "host/StatusWriter.h"
#include "host/catalogue/CatalogueTree.h"
#include "host/control/ControlServer.h"
#include "host/git/GitRepository.h"
#include "service/ServiceHost.h"

namespace velmora::host {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Every git step is bounded; these are generous because a first clone or a whole keep of
// a large repository over a slow link takes long, yet a hung remote must end.
constexpr std::chrono::minutes kCloneTime{30};
constexpr std::chrono::minutes kFetchTime{10};
constexpr std::chrono::minutes kTipTime{2};
constexpr std::chrono::hours kKeepTime{2};
constexpr std::chrono::hours kCheckoutTime{1};
constexpr std::chrono::minutes kWorkTreeCheckTime{2};
constexpr size_t kSummaryLength = 200;
// serve --replace: how long the running host waits for its operations to end, how long it
// starts none afterwards while the new process takes over, how long the new one waits for
// the old one's control socket to go.
constexpr std::chrono::seconds kHandOverWait{30};
constexpr std::chrono::seconds kHandOverPause{60};
constexpr std::chrono::seconds kControlSocketWait{30};
// How often the catalogue's mount is looked at, to mount it again when its process died.
constexpr std::chrono::seconds kMountWatchInterval{2};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] == '/' ? std::string(value) : std::string();
}

std::string firstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > kSummaryLength) line = line.substr(0, kSummaryLength - 3) + "...";
  return line;
}

RepositoryError errorOf(const std::exception& error) {
  if (const auto* git = dynamic_cast<const GitFailure*>(&error)) {
    return {firstLine(git->what()), git->details().empty() ? std::string(git->what()) : git->details()};
  }
  return {firstLine(error.what()), error.what()};
}

ControlAnswer refused(std::string message) { return ControlAnswer{false, std::move(message), nullptr}; }
ControlAnswer done(std::string message, json data = nullptr) {
  return ControlAnswer{true, std::move(message), std::move(data)};
}


}  // namespace

HostOptions HostOptions::fromEnvironment() {
  const std::string home = environment("HOME");
  if (home.empty()) throw std::runtime_error("HOME is not set to an absolute path");
  HostOptions options;
  const std::string dataHome = environment("XDG_DATA_HOME");
  options.dataDirectory = (dataHome.empty() ? home + "/.local/share" : dataHome) + "/lumatrove";
  const std::string runtime = environment("XDG_RUNTIME_DIR");
  options.runtimeDirectory = runtime.empty() ? home + "/.local/state/lumatrove/run" : runtime + "/lumatrove";
  options.mountRoot = home + "/Lumatrove";
  options.statusFile = home + "/Library/Application Support/Velmora/finder-status.json";
  options.mountProgram = CatalogueMount::findProgram();
  return options;
}

std::string HostOptions::controlSocket() const { return runtimeDirectory + "/control.sock"; }

// What the host knows of a repository beyond its record: whether an operation runs, the
// state word meanwhile, that operation's progress, and the bytes held.
struct LiveRepository {
  bool busy = false;
  int listingDownloads = 0;  // folders waiting for their files' sizes (ListingDownloads)
  std::string workingState;
  std::optional<OperationStatus> operation;  // the running one
  uint64_t heldBytes = 0;
};

struct HostDaemon::State {
  explicit State(HostOptions options)
      : options(std::move(options)), records(this->options.dataDirectory + "/state.json") {}

  HostOptions options;
  static constexpr std::chrono::milliseconds kProgressInterval{50};
  std::mutex tipsMutex;
  std::map<std::string, GitTip> tips;  // the tip of each virtual view published, by id
  std::mutex mutex;  // guards records, live, stopping; never held across git or a wait
  HostState records;
  std::map<std::string, LiveRepository> live;
  bool stopping = false;
  bool stopRequested = false;
  // A new process takes over (serve --replace): no operation starts until then, bounded
  // in case it never does.
  Clock::time_point pausedUntil{};
  std::condition_variable stopSignal;

  std::mutex statusMutex;  // keeps documents reaching the writer in the order they were made
  std::unique_ptr<StatusWriter> status;
  std::unique_ptr<ContentStore> contents;
  std::unique_ptr<ListingDownloads> listings;  // the catalogue's view of `contents`
  CatalogueTree* catalogue = nullptr;  // owned by the service
  std::unique_ptr<service::ServiceHost> service;
  std::unique_ptr<CatalogueMount> mount;
  std::mutex mountMutex;  // one of mounting again and unmounting at a time

  // A velmora-mount that died (killed, crashed) leaves the catalogue answering ENOTCONN; a
  // new one takes its place, so the folder comes back without the user doing anything. One
  // the user unmounted stays unmounted.
  void mountAgainIfEnded() {
    std::lock_guard mounting(mountMutex);
    {
      std::lock_guard lock(mutex);
      if (stopping || !mount) return;
    }
    if (!mount->hasEnded()) return;
    try {
      mount->mount();
      std::cerr << "lumatrove: the catalogue's mount at " << options.mountRoot
                << " had lost its velmora-mount; mounted again" << std::endl;
    } catch (const std::exception& error) {
      std::cerr << "lumatrove: " << error.what() << std::endl;
    }
  }
  std::unique_ptr<ControlServer> control;

  struct Background {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex backgroundMutex;
  std::list<Background> background;

  std::string storePath(const std::string& id) const { return options.dataDirectory + "/repositories/" + id; }

  // One git process at a time on a store: the downloads of reads may run beside an
  // operation (a read during a refresh or a checkout), and the driver is not made for two
  // at once. Each holder is bounded by its git deadline; a waiter gives up at its own.
  struct StoreLock {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
  };
  std::mutex storeLocksMutex;
  std::map<std::string, std::shared_ptr<StoreLock>> storeLocks;

  template <typename Work>
  auto withStore(const std::string& id, Clock::time_point deadline, Work work) {
    std::shared_ptr<StoreLock> store;
    {
      std::lock_guard lock(storeLocksMutex);
      auto& slot = storeLocks[id];
      if (!slot) slot = std::make_shared<StoreLock>();
      store = slot;
    }
    {
      std::unique_lock lock(store->mutex);
      if (!store->released.wait_until(lock, deadline, [&] { return !store->held; })) {
        throw std::runtime_error("the store of " + id + " stayed busy with another git process");
      }
      store->held = true;
    }
    struct Release {
      StoreLock& store;
      ~Release() {
        {
          std::lock_guard lock(store.mutex);
          store.held = false;
        }
        store.released.notify_all();
      }
    } release{*store};
    GitRepository repository(storePath(id));
    return work(repository);
  }
  std::string localPath(const std::string& id) const { return options.mountRoot + "/" + id; }

  // --- the status file ------------------------------------------------------------------

  RepositoryStatus statusOfLocked(const RepositoryRecord& record) {
    const LiveRepository& now = live[record.id];
    RepositoryStatus status;
    status.id = record.id;
    status.pinned = record.pinned;
    status.downloadedBytes = static_cast<int64_t>(now.heldBytes);
    const bool prepared = record.kind == RepositoryRecord::Kind::prepared;
    if (now.busy) {
      status.state = now.workingState;
    } else if (now.listingDownloads > 0) {
      status.state = "downloading";
    } else if (prepared || record.pinned || now.heldBytes > 0) {
      status.state = "ready";
    } else {
      status.state = "available";
    }
    if (prepared) {
      status.localPath = localPath(record.id);
      status.localKind = "materialized";
    }
    if (record.lastError) status.error = record.lastError->summary;
    status.operation = now.operation ? now.operation : record.lastOperation;
    return status;
  }

  void publishStatus(StatusWriter::Change change) {
    std::lock_guard statusLock(statusMutex);
    StatusDocument document;
    {
      std::lock_guard lock(mutex);
      document.mountRoot = options.mountRoot;
      for (const auto& [id, record] : records.repositories()) document.repositories.push_back(statusOfLocked(record));
    }
    if (!status) return;
    try {
      status->update(document, change);
    } catch (const std::exception&) {
      // A status file that cannot be written leaves the badges stale, not the host down;
      // the next change tries again.
    }
  }

  // --- operations -----------------------------------------------------------------------

  // Marks `id` busy with `action`, or says why it cannot start.
  std::optional<std::string> begin(const std::string& id, const std::string& action, const std::string& workingState) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return "the host is stopping";
      if (Clock::now() < pausedUntil) return "the host is handing over to a new process; try again in a moment";
      const RepositoryRecord* record = records.find(id);
      if (!record) return "no repository " + id + " (lumatrove list shows them)";
      LiveRepository& now = live[id];
      if (now.busy) {
        const std::string running = now.operation ? now.operation->action : "an operation";
        return id + " is busy (" + running + " is running); try again when it has finished";
      }
      now.busy = true;
      now.workingState = workingState;
      now.operation = OperationStatus{action, "running", {}, {}, {}, {}, {}};
    }
    publishStatus(StatusWriter::Change::state);
    return std::nullopt;
  }

  // Ends the running operation of `id`, recording its outcome.
  void finish(const std::string& id, const std::optional<RepositoryError>& failure) {
    {
      std::lock_guard lock(mutex);
      LiveRepository& now = live[id];
      now.busy = false;
      if (RepositoryRecord* record = records.find(id)) {
        OperationStatus operation = now.operation.value_or(OperationStatus{"unknown", "running", {}, {}, {}, {}, {}});
        if (failure && stopping) {
          // Ended by the host's stop, not by a fault of the repository: no error to show.
          operation.status = "interrupted";
          record->lastOperation = operation;
        } else {
          operation.status = failure ? "failed" : "done";
          if (failure) operation.error = failure->summary;
          record->lastOperation = operation;
          record->lastError = failure;
        }
        saveLocked();
      }
      now.operation.reset();
      if (contents) now.heldBytes = contents->heldBytes(id);
    }
    publishStatus(StatusWriter::Change::state);
  }

  void saveLocked() {
    try {
      records.save();
    } catch (const std::exception&) {
      // Kept in memory; the next change writes it again.
    }
  }

  template <typename Change>
  void changeRecord(const std::string& id, Change change) {
    std::lock_guard lock(mutex);
    if (RepositoryRecord* record = records.find(id)) {
      change(*record);
      saveLocked();
    }
  }

  std::optional<RepositoryRecord> recordOf(const std::string& id) {
    std::lock_guard lock(mutex);
    const RepositoryRecord* record = records.find(id);
    return record ? std::optional<RepositoryRecord>(*record) : std::nullopt;
  }

  void runInBackground(std::function<void()> work) {
    std::lock_guard lock(backgroundMutex);
    for (auto it = background.begin(); it != background.end();) {
      if (it->finished->load()) {
        it->thread.join();
        it = background.erase(it);
      } else {
        ++it;
      }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), finished] {
      work();
      finished->store(true);
    });
    background.push_back(Background{std::move(thread), std::move(finished)});
  }

  void joinBackground() {
    std::list<Background> all;
    {
      std::lock_guard lock(backgroundMutex);
      all.swap(background);
    }
    for (Background& work : all) work.thread.join();
  }

  // --- views ----------------------------------------------------------------------------

  // The tip the catalogue serves for `id`, as it was published (asking git again costs the
  // remote's sizes once more), or git's when none was.
  GitTip publishedTip(const std::string& id, Clock::time_point deadline) {
    {
      std::lock_guard lock(tipsMutex);
      if (auto it = tips.find(id); it != tips.end()) return it->second;
    }
    return withStore(id, deadline, [&](GitRepository& repository) { return repository.tip(deadline); });
  }

  RepositoryView virtualView(const std::string& id, const GitTip& tip) {
    {
      std::lock_guard lock(tipsMutex);
      tips[id] = tip;
    }
    RepositoryView view;
    view.id = id;
    view.kind = RepositoryView::Kind::virtualTree;
    view.commitTimeNS = tip.commitTimeNS;
    view.entries = tip.entries;
    // A held content tells its size even when the remote did not.
    for (RepositoryEntry& entry : view.entries) {
      if (!entry.size && !entry.isFolder() && !entry.isLink()) entry.size = contents->heldSize(id, entry.oid);
    }
    contents->setReadOrder(id, view.entries);
    return view;
  }

  RepositoryView workTreeView(const std::string& id) {
    RepositoryView view;
    view.id = id;
    view.kind = RepositoryView::Kind::workTree;
    view.workTree = storePath(id);
    return view;
  }

  // The blobs of `tip` whose contents are not held (each once), with their total size
  // when every size is known.
  std::pair<std::vector<std::string>, std::optional<uint64_t>> missingBlobs(const std::string& id, const GitTip& tip) {
    std::vector<std::string> oids;
    std::set<std::string> seen;
    std::optional<uint64_t> bytes = 0;
    for (const RepositoryEntry& entry : tip.entries) {
      if (entry.isFolder() || entry.isLink() || entry.mode == 0160000) continue;  // folders, links, submodules
      if (!seen.insert(entry.oid).second || contents->isHeld(id, entry.oid)) continue;
      oids.push_back(entry.oid);
      if (bytes && entry.size) {
        *bytes += *entry.size;
      } else {
        bytes.reset();
      }
    }
    return {oids, bytes};
  }

  // Downloads what `tip` holds and is not held yet, the counts going to the running
  // operation of `id`. Throws what ContentStore::download throws.
  void downloadTip(const std::string& id, const GitTip& tip) {
    const auto [oids, bytes] = missingBlobs(id, tip);
    const uint64_t heldBefore = contents->heldBytes(id);
    {
      std::lock_guard lock(mutex);
      LiveRepository& now = live[id];
      if (now.operation) {
        now.operation->completedBlobs = 0;
        now.operation->totalBlobs = static_cast<int64_t>(oids.size());
        now.operation->downloadedBytes = 0;
        if (bytes) now.operation->totalBytes = static_cast<int64_t>(*bytes);
      }
    }
    publishStatus(StatusWriter::Change::state);
    // Progress comes once a blob; the status file takes a document at most every 260 ms, so
    // one is made at most every kProgressInterval (the last counts are published at the end).
    auto lastPublished = std::make_shared<std::atomic<int64_t>>(0);
    const auto progress = [this, id, heldBefore, lastPublished, total = static_cast<int64_t>(oids.size())](
                              uint64_t blobs, uint64_t downloaded) {
      {
        std::lock_guard lock(mutex);
        LiveRepository& now = live[id];
        if (!now.operation) return;
        // Counts only grow: git's receiving phase and the writing phase report apart.
        const int64_t completed = std::min<int64_t>(static_cast<int64_t>(blobs), total);
        now.operation->completedBlobs = std::max(now.operation->completedBlobs.value_or(0), completed);
        now.operation->downloadedBytes =
            std::max(now.operation->downloadedBytes.value_or(0), static_cast<int64_t>(downloaded));
        now.heldBytes = std::max(now.heldBytes, heldBefore + static_cast<uint64_t>(*now.operation->downloadedBytes));
      }
      const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
      int64_t last = lastPublished->load();
      if (now - last < kProgressInterval.count() || !lastPublished->compare_exchange_strong(last, now)) return;
      publishStatus(StatusWriter::Change::progress);
    };
    contents->download(id, oids, progress, Clock::now() + kKeepTime);
    std::lock_guard lock(mutex);
    LiveRepository& now = live[id];
    if (now.operation) {
      now.operation->completedBlobs = now.operation->totalBlobs;
      if (now.operation->totalBytes) now.operation->downloadedBytes = now.operation->totalBytes;
    }
  }

  // The failure of a download: the whole reason was recorded by the batch observer.
  RepositoryError downloadFailure(const std::string& id, const std::exception& error) {
    std::lock_guard lock(mutex);
    const RepositoryRecord* record = records.find(id);
    if (record && record->lastError) return *record->lastError;
    return errorOf(error);
  }

  void onBatch(const std::string& id, const std::optional<std::pair<std::string, std::string>>& failure) {
    {
      std::lock_guard lock(mutex);
      RepositoryRecord* record = records.find(id);
      if (!record) return;
      // A download the host's stop ended is not the repository's fault.
      if (failure && !stopping) {
        record->lastError = RepositoryError{firstLine(failure->first), failure->second};
        saveLocked();
      }
      LiveRepository& now = live[id];
      if (!now.busy) now.heldBytes = contents->heldBytes(id);
    }
    publishStatus(failure ? StatusWriter::Change::state : StatusWriter::Change::progress);
  }

  // --- commands -------------------------------------------------------------------------

  ControlAnswer add(const ControlRequest& request) {
    if (!request.url) return refused("add needs the URL of a git remote");
    const std::string url = *request.url;
    std::string id;
    try {
      GitRepository::checkRemoteURL(url);
      id = request.as ? *request.as : GitRepository::repositoryIdOf(url);
      RepositoryId::check(id);
    } catch (const std::invalid_argument& error) {
      return refused(error.what());
    }
    {
      std::lock_guard lock(mutex);
      if (stopping) return refused("the host is stopping");
      if (records.find(id)) return refused(id + " is already in the catalogue");
      RepositoryRecord record;
      record.id = id;
      record.url = url;
      try {
        records.put(record);
      } catch (const std::exception& error) {
        records.erase(id);
        return refused(std::string("cannot record the repository: ") + error.what());
      }
      LiveRepository& now = live[id];
      now.busy = true;
      now.workingState = "preparing";
      now.operation = OperationStatus{"add", "running", {}, {}, {}, {}, {}};
    }
    publishStatus(StatusWriter::Change::state);
    try {
      AtomicFile::makeFolders(std::filesystem::path(storePath(id)).parent_path().string());
      GitRepository repository = GitRepository::clone(url, storePath(id), Clock::now() + kCloneTime);
      const GitTip tip = repository.tip(Clock::now() + kTipTime);
      catalogue->publish(virtualView(id, tip));
    } catch (const std::exception& error) {
      const RepositoryError failure = errorOf(error);
      {
        std::lock_guard lock(mutex);
        try {
          records.erase(id);
        } catch (const std::exception&) {
        }
        live.erase(id);
      }
      std::error_code ignored;
      std::filesystem::remove_all(storePath(id), ignored);
      publishStatus(StatusWriter::Change::state);
      return refused("cannot add " + id + ": " + failure.details);
    }
    finish(id, std::nullopt);
    return done("added " + id + " at " + localPath(id));
  }

  ControlAnswer remove(const std::string& id) {
    if (auto why = begin(id, "remove", "preparing")) return refused(*why);
    const auto record = recordOf(id);
    if (record && record->kind == RepositoryRecord::Kind::prepared) {
      try {
        const auto deadline = Clock::now() + kWorkTreeCheckTime;
        if (auto reason = withStore(id, deadline, [&](GitRepository& repository) {
              return repository.reasonToKeepWorkTree(deadline);
            })) {
          finish(id, std::nullopt);
          return refused("not removing " + id + ", whose working tree would lose something: " + *reason);
        }
      } catch (const std::exception& error) {
        const RepositoryError failure = errorOf(error);
        finish(id, failure);
        return refused("not removing " + id + ": " + failure.details);
      }
    }
    if (catalogue) catalogue->remove(id);
    {
      std::lock_guard lock(tipsMutex);
      tips.erase(id);
    }
    try {
      withStore(id, Clock::now() + kWorkTreeCheckTime, [&](GitRepository&) {
        contents->forget(id, /*removeFolder=*/true);
        std::error_code ignored;
        std::filesystem::remove_all(storePath(id), ignored);
      });
    } catch (const std::exception& error) {
      const RepositoryError failure = errorOf(error);
      finish(id, failure);
      return refused("removed " + id + " from the catalogue but not its files: " + failure.details);
    }
    {
      std::lock_guard lock(mutex);
      try {
        records.erase(id);
      } catch (const std::exception&) {
      }
      live.erase(id);
    }
    publishStatus(StatusWriter::Change::state);
    return done("removed " + id);
  }

  ControlAnswer keep(const std::string& id) {
    {
      std::lock_guard lock(mutex);
      const RepositoryRecord* record = records.find(id);
      if (record && record->pinned) return refused(id + " is already kept downloaded");
      if (record && record->kind == RepositoryRecord::Kind::prepared) {
        return refused(id + " is prepared as a working tree: all its files are local already");
      }
    }
    if (auto why = begin(id, "keep", "downloading")) return refused(*why);
    runInBackground([this, id] {
      try {
        const auto deadline = Clock::now() + kTipTime;
        const GitTip tip = publishedTip(id, deadline);
        downloadTip(id, tip);
        changeRecord(id, [](RepositoryRecord& record) { record.pinned = true; });
        if (catalogue) catalogue->publish(virtualView(id, tip));
        finish(id, std::nullopt);
      } catch (const std::exception& error) {
        finish(id, downloadFailure(id, error));
      }
    });
    return done("keeping " + id + " downloaded: the download has started");
  }

  ControlAnswer free(const std::string& id) {
    if (auto why = begin(id, "free", "preparing")) return refused(*why);
    const auto record = recordOf(id);
    if (!record) {
      finish(id, std::nullopt);
      return refused("no repository " + id);
    }
    if (record->kind == RepositoryRecord::Kind::virtualTree) {
      // Freeing a kept repository also stops keeping it, else the next start would
      // download it all again.
      changeRecord(id, [](RepositoryRecord& changed) { changed.pinned = false; });
      contents->forget(id);
      finish(id, std::nullopt);
      return done("freed the downloaded files of " + id);
    }
    try {
      const auto deadline = Clock::now() + kCheckoutTime;
      const auto reason = withStore(id, deadline, [&](GitRepository& repository) -> std::optional<std::string> {
        if (auto reason = repository.reasonToKeepWorkTree(Clock::now() + kWorkTreeCheckTime)) return reason;
        repository.removeWorkTree(deadline);
        return std::nullopt;
      });
      if (reason) {
        finish(id, RepositoryError{"working tree kept: " + firstLine(*reason), *reason});
        return refused("not freeing " + id + ", whose working tree would lose something: " + *reason);
      }
      changeRecord(id, [](RepositoryRecord& changed) { changed.kind = RepositoryRecord::Kind::virtualTree; });
      const auto tipDeadline = Clock::now() + kTipTime;
      const GitTip tip = withStore(id, tipDeadline, [&](GitRepository& repository) { return repository.tip(tipDeadline); });
      if (catalogue) catalogue->publish(virtualView(id, tip));
    } catch (const std::exception& error) {
      const RepositoryError failure = errorOf(error);
      finish(id, failure);
      return refused("cannot free " + id + ": " + failure.details);
    }
    finish(id, std::nullopt);
    return done("freed the working tree of " + id + "; it is available on demand again");
  }

  ControlAnswer refresh(const std::string& id) {
    std::string resting;
    {
      std::lock_guard lock(mutex);
      if (const RepositoryRecord* record = records.find(id)) resting = statusOfLocked(*record).state;
    }
    if (auto why = begin(id, "refresh", resting)) return refused(*why);
    const auto record = recordOf(id);
    try {
      const auto deadline = Clock::now() + kFetchTime;
      const auto [commit, tip] = withStore(id, deadline, [&](GitRepository& repository) {
        std::string fetched = repository.fetch(deadline);
        return std::make_pair(std::move(fetched), repository.tip(Clock::now() + kTipTime));
      });
      // A prepared repository's working tree is the user's: only the store learns the new tip.
      if (record && record->kind == RepositoryRecord::Kind::virtualTree) {
        if (catalogue) catalogue->publish(virtualView(id, tip));
        if (record->pinned) {
          downloadTip(id, tip);
          if (catalogue) catalogue->publish(virtualView(id, tip));
        }
      }
      finish(id, std::nullopt);
      return done("refreshed " + id + " (tip " + commit.substr(0, 12) + ")");
    } catch (const ContentUnavailable& error) {
      const RepositoryError failure = downloadFailure(id, error);
      finish(id, failure);
      return refused("refreshed " + id + " but could not download its new files: " + failure.details);
    } catch (const std::exception& error) {
      const RepositoryError failure = errorOf(error);
      finish(id, failure);
      return refused("cannot refresh " + id + ": " + failure.details);
    }
  }

  ControlAnswer prepare(const std::string& id) {
    {
      std::lock_guard lock(mutex);
      const RepositoryRecord* record = records.find(id);
      if (record && record->kind == RepositoryRecord::Kind::prepared) {
        return refused(id + " is already prepared at " + localPath(id));
      }
    }
    if (auto why = begin(id, "prepare", "preparing")) return refused(*why);
    try {
      const auto deadline = Clock::now() + kCheckoutTime;
      withStore(id, deadline, [&](GitRepository& repository) { repository.checkout(contents->folder(id), deadline); });
      changeRecord(id, [](RepositoryRecord& record) { record.kind = RepositoryRecord::Kind::prepared; });
      if (catalogue) catalogue->publish(workTreeView(id));
    } catch (const std::exception& error) {
      const RepositoryError failure = errorOf(error);
      finish(id, failure);
      return refused("cannot prepare " + id + ": " + failure.details);
    }
    finish(id, std::nullopt);
    return done("prepared " + id + " as a working tree at " + localPath(id));
  }

  json describeLocked(const RepositoryRecord& record) {
    const RepositoryStatus status = statusOfLocked(record);
    json value = {{"id", record.id},
                  {"url", record.url},
                  {"kind", record.kind == RepositoryRecord::Kind::prepared ? "prepared" : "virtual"},
                  {"state", status.state},
                  {"pinned", record.pinned},
                  {"downloadedBytes", status.downloadedBytes},
                  {"path", localPath(record.id)}};
    if (status.localKind) value["localKind"] = *status.localKind;
    if (status.operation) value["operation"] = status.operation->encode();
    if (record.lastError) value["lastError"] = {{"summary", record.lastError->summary}, {"details", record.lastError->details}};
    return value;
  }

  static std::string describeLine(const json& repository) {
    std::ostringstream line;
    line << repository["id"].get<std::string>() << "  " << repository["state"].get<std::string>();
    if (repository["pinned"].get<bool>()) line << ", kept";
    if (repository.contains("localKind")) line << ", working tree";
    line << ", " << repository["downloadedBytes"].get<int64_t>() << " bytes held";
    if (repository.contains("operation")) {
      const json& operation = repository["operation"];
      line << ", " << operation["action"].get<std::string>() << " " << operation["status"].get<std::string>();
      if (operation.contains("totalBlobs")) {
        line << " (" << operation.value("completedBlobs", int64_t{0}) << " of " << operation["totalBlobs"].get<int64_t>()
             << " files)";
      }
    }
    return line.str();
  }

  ControlAnswer list() {
    json repositories = json::array();
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, record] : records.repositories()) repositories.push_back(describeLocked(record));
    }
    std::string message = repositories.empty() ? "no repositories; add one with lumatrove add URL" : "";
    for (const json& repository : repositories) {
      if (!message.empty()) message += "\n";
      message += describeLine(repository);
    }
    return done(message, json{{"mountRoot", options.mountRoot}, {"repositories", repositories}});
  }

  ControlAnswer statusOf(const std::optional<std::string>& id) {
    if (!id) return list();
    json repository;
    {
      std::lock_guard lock(mutex);
      const RepositoryRecord* record = records.find(*id);
      if (!record) return refused("no repository " + *id + " (lumatrove list shows them)");
      repository = describeLocked(*record);
    }
    std::string message = describeLine(repository);
    if (repository.contains("lastError")) message += "\nlast error:\n" + repository["lastError"]["details"].get<std::string>();
    return done(message, repository);
  }

  ControlAnswer action(const std::string& command, const std::optional<std::string>& id) {
    if (!id) return refused(command + " needs a repository id (OWNER/NAME)");
    if (!RepositoryId::isValid(*id)) return refused("not a repository id: \"" + id->substr(0, 200) + "\"");
    if (command == "remove") return remove(*id);
    if (command == "keep") return keep(*id);
    if (command == "free") return free(*id);
    if (command == "refresh") return refresh(*id);
    if (command == "prepare") return prepare(*id);
    return refused("unknown command \"" + command + "\"");
  }

  // A command's answer follows its state on disk: what `lumatrove add` printed, the
  // file managers can show.
  ControlAnswer handle(const ControlRequest& request) {
    ControlAnswer answer = dispatch(request);
    if (status) status->flush();
    return answer;
  }

  ControlAnswer dispatch(const ControlRequest& request) {
    const std::string& command = request.command;
    if (command == "add") return add(request);
    if (command == "list") return list();
    if (command == "status") {
      if (request.id && !RepositoryId::isValid(*request.id)) return refused("not a repository id: \"" + request.id->substr(0, 200) + "\"");
      return statusOf(request.id);
    }
    if (command == "url") {
      if (!request.url) return refused("url needs the action URL");
      try {
        const ActionURL url = ActionURL::parse(*request.url);
        return action(url.action, url.repositoryId);
      } catch (const std::invalid_argument& error) {
        return refused(error.what());
      }
    }
    if (command == "hand-over") return pauseForHandOver();
    if (command == "resume") {
      {
        std::lock_guard lock(mutex);
        pausedUntil = {};
      }
      return done("resumed");
    }
    if (command == "stop") {
      {
        std::lock_guard lock(mutex);
        stopRequested = true;
      }
      stopSignal.notify_all();
      return done("stopping");
    }
    return action(command, request.id);
  }

  // The running host's side of serve --replace: its git work ends before the new process
  // reads the records and takes the file service over. An operation still running after a
  // while refuses the hand-over rather than being cut short.
  ControlAnswer pauseForHandOver() {
    const auto deadline = Clock::now() + kHandOverPause;
    {
      std::lock_guard lock(mutex);
      if (stopping) return refused("the host is stopping");
      pausedUntil = deadline;
    }
    auto busyOperation = [this]() -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      for (const auto& [id, now] : live) {
        if (now.busy) return (now.operation ? now.operation->action : std::string("an operation")) + " of " + id;
      }
      return std::nullopt;
    };
    const auto waitUntil = Clock::now() + kHandOverWait;
    while (auto running = busyOperation()) {
      if (Clock::now() >= waitUntil) {
        std::lock_guard lock(mutex);
        pausedUntil = {};
        return refused("the running host is busy (" + *running + "); try again when it has finished");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done("ready to hand over");
  }

  // --- start ----------------------------------------------------------------------------

  // Publishes every recorded repository from its store: nothing is fetched or downloaded.
  void publishRecorded() {
    std::vector<RepositoryRecord> all;
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, record] : records.repositories()) all.push_back(record);
    }
    for (const RepositoryRecord& record : all) {
      std::optional<RepositoryError> failure;
      try {
        if (record.kind == RepositoryRecord::Kind::prepared) {
          catalogue->publish(workTreeView(record.id));
        } else {
          catalogue->publish(virtualView(record.id, GitRepository(storePath(record.id)).tip(Clock::now() + kTipTime)));
        }
      } catch (const std::exception& error) {
        failure = errorOf(error);
        failure->summary = "cannot read the local store: " + failure->summary;
      }
      std::lock_guard lock(mutex);
      live[record.id].heldBytes = contents->heldBytes(record.id);
      if (failure) {
        if (RepositoryRecord* changed = records.find(record.id)) changed->lastError = failure;
        saveLocked();
      }
    }
  }
};

HostDaemon::HostDaemon(HostOptions options) : state_(std::make_unique<State>(std::move(options))) {}

HostDaemon::~HostDaemon() {
  try {
    stop();
  } catch (const std::exception&) {
  }
}

void HostDaemon::start() {
  State& s = *state_;
  const HostOptions& options = s.options;
  if (options.dataDirectory.empty() || options.dataDirectory[0] != '/') {
    throw std::runtime_error("the data folder must be an absolute path: \"" + options.dataDirectory + "\"");
  }
  // Another host answering on the control socket is the usual reason a start cannot go
  // on; say that before the file service finds its socket taken.
  ControlRequest probe;
  probe.command = "list";
  const bool running = ControlClient::send(options.controlSocket(), probe, std::chrono::seconds(2)).has_value();
  if (running && !options.replace) {
    throw std::runtime_error("lumatrove is already running (control socket " + options.controlSocket() + ")");
  }
  if (running) {
    ControlRequest handOver;
    handOver.command = "hand-over";
    const auto answer = ControlClient::send(options.controlSocket(), handOver, kHandOverWait + std::chrono::seconds(10));
    if (!answer) throw std::runtime_error("the running host did not answer the hand-over");
    if (!answer->ok) throw std::runtime_error("the running host does not hand over: " + answer->message);
  }
  // A refused hand-over leaves the running host serving, and starting operations again.
  struct ResumeUnlessTaken {
    const HostOptions& options;
    bool asked;
    bool taken = false;
    ~ResumeUnlessTaken() {
      if (!asked || taken) return;
      try {
        ControlRequest resume;
        resume.command = "resume";
        ControlClient::send(options.controlSocket(), resume, std::chrono::seconds(5));
      } catch (const std::exception&) {
      }
    }
  } resumeUnlessTaken{options, running};
  ChildProcess::startAgain();  // after a host of this process stopped (tests start several)
  AtomicFile::makeFolders(options.dataDirectory + "/repositories");
  AtomicFile::makeFolders(options.dataDirectory + "/contents");
  AtomicFile::makeFolders(options.runtimeDirectory + "/resource");
  s.records = HostState::load(options.dataDirectory + "/state.json");

  s.contents = std::make_unique<ContentStore>(
      options.dataDirectory + "/contents",
      [&s](const std::string& id, const std::vector<std::string>& oids, const std::string& folder,
           const ContentStore::Progress& progress, ContentSource::Deadline deadline) -> ContentStore::Finish {
        // Only the fetch holds the store; writing the contents out reads what that fetch
        // made and may run beside the next git process on the store.
        GitRepository::Received received = s.withStore(
            id, deadline, [&](GitRepository& repository) { return repository.receive(oids, folder, progress, deadline); });
        if (received.wanted.empty()) return {};
        return [store = s.storePath(id), received = std::move(received), progress,
                deadline](const std::function<void()>& inPlace) {
          GitRepository(store).finish(received, progress, deadline, inPlace);
        };
      },
      [&s](const std::string& id, const std::optional<std::pair<std::string, std::string>>& failure) {
        s.onBatch(id, failure);
      });
  s.status = std::make_unique<StatusWriter>(options.statusFile);
  s.listings = std::make_unique<ListingDownloads>(*s.contents, [&s](const std::string& id, bool downloading) {
    {
      std::lock_guard lock(s.mutex);
      s.live[id].listingDownloads += downloading ? 1 : -1;
    }
    s.publishStatus(StatusWriter::Change::state);
  });

  service::ServiceOptions serviceOptions;
  serviceOptions.root = options.dataDirectory;
  serviceOptions.resource = options.runtimeDirectory + "/resource";
  serviceOptions.makeTree = [&s]() -> std::unique_ptr<service::ServedTree> {
    auto tree = std::make_unique<CatalogueTree>(*s.listings, CatalogueTiming{s.options.contentWait});
    s.catalogue = tree.get();
    return tree;
  };
  // The repositories are in the catalogue before the first request: the numbers an
  // earlier process handed out (the kernel's, a shell's working folder) reach them at once.
  serviceOptions.beforeServing = [&s] { s.publishRecorded(); };
  serviceOptions.replace = options.replace;
  serviceOptions.damageHandOverForTest = options.damageHandOverForTest;
  s.service = std::make_unique<service::ServiceHost>(std::move(serviceOptions));
  s.service->start();
  for (const auto& notice : s.service->notices()) std::cerr << "lumatrove: " << notice << std::endl;

  if (options.mount) {
    s.mount = std::make_unique<CatalogueMount>(options.mountProgram, options.runtimeDirectory + "/resource",
                                               options.mountRoot);
    s.mount->mount();
  }
  s.publishStatus(StatusWriter::Change::state);

  resumeUnlessTaken.taken = true;

  // After a hand-over the old process removes its control socket as it exits.
  const auto controlDeadline = Clock::now() + kControlSocketWait;
  for (;;) {
    s.control = std::make_unique<ControlServer>(options.controlSocket(),
                                                [&s](const ControlRequest& request) { return s.handle(request); });
    try {
      s.control->start();
      break;
    } catch (const std::exception&) {
      if (!running || Clock::now() >= controlDeadline) throw;
      s.control.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

void HostDaemon::waitForStop() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  while (!s.stopSignal.wait_for(lock, kMountWatchInterval, [&] { return s.stopRequested || s.stopping; })) {
    lock.unlock();
    s.mountAgainIfEnded();
    lock.lock();
  }
}

void HostDaemon::stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopping) return;
    s.stopping = true;
  }
  s.stopSignal.notify_all();
  if (s.control) s.control->stop();
  // A keep or a refresh running would otherwise hold the stop until its deadline (hours for
  // a keep); what it had written out stays, and the next start goes on from there. After a
  // hand-over the new host runs git, not this one.
  ChildProcess::endAll();
  s.joinBackground();
  {
    std::lock_guard mounting(s.mountMutex);
    // Handed over: the mount reaches the new process through the same resource.
    if (s.mount && s.service && s.service->handedOver()) {
      s.mount->leaveMounted();
    } else if (s.mount) {
      s.mount->unmount();
    }
  }
  if (s.service) s.service->stop();
  s.catalogue = nullptr;
  s.service.reset();  // the catalogue goes with it, before the contents it reads
  s.contents.reset();
  if (s.status) s.status->flush();
}

ControlAnswer HostDaemon::handle(const ControlRequest& request) {
  try {
    return state_->handle(request);
  } catch (const std::exception& error) {
    return ControlAnswer{false, std::string("failed: ") + error.what(), nullptr};
  }
}

}  // namespace velmora::host
