#include "host/ContentStore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <set>

#include "host/AtomicFile.h"
#include "host/git/GitRepository.h"

namespace velmora::host {

namespace {

bool isObjectId(const std::string& oid) {
  if (oid.size() != 40 && oid.size() != 64) return false;
  return std::all_of(oid.begin(), oid.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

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
  bool running = false;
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
  request(id, {oid}, nullptr, deadline);
  return path(id, oid);
}

void ContentStore::fetch(const std::string& id, const std::vector<std::string>& oids, Deadline deadline) {
  request(id, oids, nullptr, deadline);
}

void ContentStore::download(const std::string& id, const std::vector<std::string>& oids, const Progress& progress,
                            Deadline deadline) {
  request(id, oids, &progress, deadline);
}

void ContentStore::request(const std::string& id, const std::vector<std::string>& oids, const Progress* progress,
                           Deadline deadline) {
  std::vector<std::string> missing;
  for (const std::string& oid : oids) {
    if (!isObjectId(oid)) throw ContentUnavailable("not an object id: \"" + oid.substr(0, 80) + "\"");
    if (!isHeld(id, oid)) missing.push_back(oid);
  }
  if (missing.empty() && !progress) return;

  Repository& repository = this->repository(id);
  std::unique_lock lock(repository.mutex);
  std::shared_ptr<Batch> batch;
  if (!progress && !repository.queue.empty() && !repository.queue.back()->sealed) {
    batch = repository.queue.back();
  } else {
    batch = std::make_shared<Batch>();
    batch->sealed = progress != nullptr;
    if (progress) batch->progress = *progress;
    repository.queue.push_back(batch);
  }
  for (const std::string& oid : missing) {
    if (batch->members.insert(oid).second) batch->oids.push_back(oid);
  }
  batch->deadline = std::max(batch->deadline, deadline);
  if (!repository.running) {
    // The previous worker set `running` false as its last step under this lock; it is
    // done with the repository and only returning.
    if (repository.worker.joinable()) repository.worker.join();
    repository.running = true;
    repository.worker = std::thread([this, id, &repository] { runDownloads(id, repository); });
  }
  if (!repository.finished.wait_until(lock, deadline, [&] { return batch->done; })) {
    throw ContentUnavailable("timed out waiting for the download of " + std::to_string(missing.size()) +
                             " file(s) of " + id);
  }
  if (batch->failure) throw ContentUnavailable(batch->failure->first);
  lock.unlock();
  for (const std::string& oid : missing) {
    if (!isHeld(id, oid)) throw ContentUnavailable("the remote of " + id + " did not send the object " + oid);
  }
}

void ContentStore::runDownloads(const std::string& id, Repository& repository) {
  std::unique_lock lock(repository.mutex);
  while (!repository.queue.empty()) {
    std::shared_ptr<Batch> batch = repository.queue.front();
    repository.queue.pop_front();
    const std::vector<std::string> oids = batch->oids;
    const Deadline deadline = batch->deadline;
    lock.unlock();

    std::optional<std::pair<std::string, std::string>> failure;
    try {
      AtomicFile::makeFolders(folder(id));
      const Progress ignore = [](uint64_t, uint64_t) {};
      if (!oids.empty()) downloader_(id, oids, folder(id), batch->progress ? batch->progress : ignore, deadline);
    } catch (const GitFailure& error) {
      failure.emplace(error.what(), error.details().empty() ? error.what() : error.details());
    } catch (const std::exception& error) {
      failure.emplace(error.what(), error.what());
    }
    if (observer_) observer_(id, failure);

    lock.lock();
    batch->done = true;
    batch->failure = std::move(failure);
    repository.finished.notify_all();
  }
  repository.running = false;
}

}  // namespace velmora::host
