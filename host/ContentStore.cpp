#include "host/ContentStore.h"
#include "host/git/ObjectId.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>

#include "platform/AtomicFile.h"
#include "host/git/GitRepository.h"

namespace velmora::host {

namespace {

// Nobody waits for a read-ahead window; it still ends, like any download.
constexpr auto kReadAheadTime = std::chrono::minutes(2);

}  // namespace

struct ContentStore::Batch {
  std::vector<std::string> oids;
  std::set<std::string> members;
  Deadline deadline{};
  Progress progress;     // set for a keep's batch, which takes no other requests
  bool sealed = false;
  bool done = false;
  std::optional<std::pair<std::string, std::string>> failure;  // summary, details
};

struct ContentStore::Repository {
  std::mutex mutex;
  std::condition_variable finished;
  std::deque<std::shared_ptr<Batch>> queue;
  // Every blob of a batch queued or running, with its batch, until the batch is done.
  std::map<std::string, std::shared_ptr<Batch>> pending;
  ReadAhead readAhead;
  bool running = false;
  bool temporariesRemoved = false;
  std::thread worker;
};

ContentStore::ContentStore(std::string root, Downloader downloader, BatchObserver observer)
    : root_(std::move(root)), downloader_(std::move(downloader)), observer_(std::move(observer)) {}

ContentStore::~ContentStore() {
  std::lock_guard lock(mutex_);
  for (auto& [id, repository] : repositories_) {
    std::thread worker;
    {
      std::lock_guard repositoryLock(repository->mutex);
      worker = std::move(repository->worker);
    }
    if (worker.joinable()) worker.join();
  }
}

std::string ContentStore::folder(const std::string& id) const { return root_ + "/" + id; }

std::string ContentStore::path(const std::string& id, const std::string& oid) const {
  return folder(id) + "/" + oid;
}

bool ContentStore::isHeld(const std::string& id, const std::string& oid) const {
  struct stat st {};
  return isObjectId(oid) && ::stat(path(id, oid).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<uint64_t> ContentStore::heldSize(const std::string& id, const std::string& oid) {
  struct stat st {};
  if (!isObjectId(oid) || ::stat(path(id, oid).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t ContentStore::heldBytes(const std::string& id) const {
  uint64_t total = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder(id), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!isObjectId(name)) continue;  // temporaries of a download in progress
    std::error_code sizeError;
    if (it->is_regular_file(sizeError)) {
      const auto size = it->file_size(sizeError);
      if (!sizeError) total += size;
    }
  }
  return total;
}

void ContentStore::forget(const std::string& id, bool removeFolder) {
  std::error_code error;
  if (removeFolder) {
    std::filesystem::remove_all(folder(id), error);
    return;
  }
  for (std::filesystem::directory_iterator it(folder(id), error), end; !error && it != end; it.increment(error)) {
    std::error_code removeError;
    std::filesystem::remove(it->path(), removeError);
  }
}

ContentStore::Repository& ContentStore::repository(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto& slot = repositories_[id];
  if (!slot) slot = std::make_unique<Repository>();
  return *slot;
}

std::string ContentStore::content(const std::string& id, const std::string& oid, Deadline deadline) {
  if (!isObjectId(oid)) throw ContentUnavailable("not an object id: \"" + oid.substr(0, 80) + "\"");
  Repository& repository = this->repository(id);
  const ReadAhead::IsHeld held = [&](const std::string& blob) { return isHeld(id, blob); };
  ReadAhead::Miss planned;
  bool waits = false;
  {
    std::lock_guard lock(repository.mutex);
    if (held(oid)) {
      planned.ahead = repository.readAhead.hit(oid, held);
    } else {
      waits = true;
      if (!repository.pending.contains(oid)) {
        planned = repository.readAhead.miss(oid, held);
      } else {
        planned.ahead = repository.readAhead.caughtUp(oid, held);
      }
    }
  }
  // The read waits for its own blob only; what comes along and the window ahead are
  // nobody's to wait for, and the window ahead is a batch of its own, downloaded while
  // the one before is read.
  const auto readAheadDeadline = std::chrono::steady_clock::now() + kReadAheadTime;
  if (!planned.along.empty()) request(id, planned.along, nullptr, waits ? deadline : readAheadDeadline, false);
  if (!planned.ahead.empty()) request(id, planned.ahead, nullptr, readAheadDeadline, false, /*ownBatch=*/true);
  if (waits) request(id, {oid}, nullptr, deadline);
  return path(id, oid);
}

void ContentStore::setReadOrder(const std::string& id, const std::vector<RepositoryEntry>& entries) {
  Repository& repository = this->repository(id);
  std::lock_guard lock(repository.mutex);
  repository.readAhead.setEntries(entries);
}

void ContentStore::fetch(const std::string& id, const std::vector<std::string>& oids, Deadline deadline) {
  request(id, oids, nullptr, deadline);
}

void ContentStore::download(const std::string& id, const std::vector<std::string>& oids, const Progress& progress,
                            Deadline deadline) {
  request(id, oids, &progress, deadline);
}

void ContentStore::request(const std::string& id, const std::vector<std::string>& oids, const Progress* progress,
                           Deadline deadline, bool wait, bool ownBatch) {
  std::vector<std::string> missing;
  for (const std::string& oid : oids) {
    if (!isObjectId(oid)) throw ContentUnavailable("not an object id: \"" + oid.substr(0, 80) + "\"");
    if (!isHeld(id, oid)) missing.push_back(oid);
  }
  if (missing.empty() && !progress) return;

  Repository& repository = this->repository(id);
  std::unique_lock lock(repository.mutex);
  std::set<std::shared_ptr<Batch>> awaited;
  std::shared_ptr<Batch> batch;
  auto batchToFill = [&] {
    if (batch) return batch;
    if (!progress && !ownBatch && !repository.queue.empty() && !repository.queue.back()->sealed) {
      batch = repository.queue.back();
    } else {
      batch = std::make_shared<Batch>();
      batch->sealed = progress != nullptr || ownBatch;
      if (progress) batch->progress = *progress;
      repository.queue.push_back(batch);
    }
    return batch;
  };
  if (progress) batchToFill();
  for (const std::string& oid : missing) {
    // A keep takes every blob it counts; a read waits for a blob where it is queued already.
    const auto queued = repository.pending.find(oid);
    if (!progress && queued != repository.pending.end()) {
      awaited.insert(queued->second);
      continue;
    }
    auto& target = *batchToFill();
    if (target.members.insert(oid).second) target.oids.push_back(oid);
    repository.pending.emplace(oid, batch);
  }
  if (batch) {
    awaited.insert(batch);
    batch->deadline = std::max(batch->deadline, deadline);
  }
  if (batch && !repository.running) {
    // The previous worker set `running` false as its last step under this lock; it is
    // done with the repository and only returning.
    if (repository.worker.joinable()) repository.worker.join();
    repository.running = true;
    repository.worker = std::thread([this, id, &repository] { runDownloads(id, repository); });
  }
  if (!wait) return;
  for (const std::shared_ptr<Batch>& awaitedBatch : awaited) {
    if (!repository.finished.wait_until(lock, deadline, [&] { return awaitedBatch->done; })) {
      throw ContentUnavailable("timed out waiting for the download of " + std::to_string(missing.size()) +
                               " file(s) of " + id);
    }
    if (awaitedBatch->failure) throw ContentUnavailable(awaitedBatch->failure->first);
  }
  lock.unlock();
  for (const std::string& oid : missing) {
    if (!isHeld(id, oid)) throw ContentUnavailable("the remote of " + id + " did not send the object " + oid);
  }
}

namespace {

std::optional<std::pair<std::string, std::string>> failureOf(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const GitFailure& error) {
    return std::make_pair(std::string(error.what()), error.details().empty() ? std::string(error.what()) : error.details());
  } catch (const std::exception& error) {
    return std::make_pair(std::string(error.what()), std::string(error.what()));
  } catch (...) {
    return std::make_pair(std::string("the download failed"), std::string("the download failed"));
  }
}

}  // namespace

void ContentStore::complete(const std::string& id, Repository& repository, const std::shared_ptr<Batch>& batch,
                            std::optional<std::pair<std::string, std::string>> failure) {
  // A failure's reason is recorded before its readers hear of it; a success wakes them
  // first, since what the observer does (the bytes held, the status file) is nothing a
  // waiting read needs.
  const bool failed = failure.has_value();
  if (failed && observer_) observer_(id, failure);
  {
    std::lock_guard lock(repository.mutex);
    for (const std::string& oid : batch->oids) {
      const auto entry = repository.pending.find(oid);
      if (entry != repository.pending.end() && entry->second == batch) repository.pending.erase(entry);
    }
    batch->done = true;
    batch->failure = std::move(failure);
    repository.finished.notify_all();
  }
  if (!failed && observer_) observer_(id, std::nullopt);
}

// Batches are received one after the other; each one's contents are written out on a
// thread of their own while the next is received, at most one at a time, so a reader
// that went ahead waits for one step, not two.
void ContentStore::runDownloads(const std::string& id, Repository& repository) {
  std::thread writing;
  std::unique_lock lock(repository.mutex);
  if (!repository.temporariesRemoved) {
    // Only now no other download of this process writes there.
    repository.temporariesRemoved = true;
    lock.unlock();
    GitRepository::removeTemporaries(folder(id));
    lock.lock();
  }
  for (;;) {
    while (!repository.queue.empty()) {
      std::shared_ptr<Batch> batch = repository.queue.front();
      repository.queue.pop_front();
      const std::vector<std::string> oids = batch->oids;
      const Deadline deadline = batch->deadline;
      lock.unlock();

      Finish finish;
      std::exception_ptr failed;
      try {
        AtomicFile::makeFolders(folder(id));
        const Progress ignore = [](uint64_t, uint64_t) {};
        if (!oids.empty()) finish = downloader_(id, oids, folder(id), batch->progress ? batch->progress : ignore, deadline);
      } catch (...) {
        failed = std::current_exception();
      }
      if (writing.joinable()) writing.join();
      if (failed || !finish) {
        complete(id, repository, batch, failed ? failureOf(failed) : std::nullopt);
      } else {
        writing = std::thread([this, id, &repository, batch, finish = std::move(finish)] {
          bool completed = false;
          auto inPlace = [&] {
            if (completed) return;
            completed = true;
            complete(id, repository, batch, std::nullopt);
          };
          try {
            finish(inPlace);
          } catch (...) {
            if (!completed) {
              completed = true;
              complete(id, repository, batch, failureOf(std::current_exception()));
            }
          }
          inPlace();
        });
      }
      lock.lock();
    }
    if (!writing.joinable()) break;
    lock.unlock();
    writing.join();
    lock.lock();
    // A batch queued while the last one was written out is this worker's too.
  }
  repository.running = false;
}

}  // namespace velmora::host
