// ContentStore: the downloaded contents of the virtual repositories, one file per blob at
// <root>/OWNER/NAME/<oid>, and the downloads that bring them.
//
// Per repository one download runs at a time, and the contents of the one before may be
// written out meanwhile (Finish). Requests that arrive while it runs are
// gathered into the next batch, which is one call of the downloader for all of them, so a
// folder read file by file costs a few fetches rather than one per file. Callers wait on
// the batch's condition variable, each until its own deadline; no lock is held across a
// download, and repositories do not wait for each other. A failed batch wakes all of its
// waiters with ContentUnavailable and hands the whole reason to the failure reporter (the
// host keeps it as the repository's last error).
//
// A read that misses takes more files along (ReadAhead: the files that follow it in listing
// order, in a window that grows while reads follow each other), and a read that finds its
// content held may start the next window without waiting for it; a blob already queued or
// being downloaded is waited for where it is, never asked for twice.
//
// A keep (download()) is a batch of its own with a progress callback; reads that arrive
// meanwhile wait for the batch after it.
//
// Thread safety: every member function may run concurrently.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/ReadAhead.h"
#include "host/catalogue/ContentSource.h"
#include "host/catalogue/RepositoryView.h"

namespace velmora::host {

class ContentStore final : public ContentSource {
 public:
  using Progress = std::function<void(uint64_t completedBlobs, uint64_t downloadedBytes)>;
  // What is left of a download once its blobs are received: writing them out, then
  // tidying up after them. The store runs it beside the next batch's download. It calls
  // `inPlace` once every content has its name, so that the batch's readers go on while
  // the tidying runs; a failure after that fails nobody. Throws as the downloader does.
  using Finish = std::function<void(const std::function<void()>& inPlace)>;
  // Downloads `oids` of repository `id` into the folder `contents`, writing each as
  // `<contents>/<oid>`, whole or not at all, or returns the step that does the writing
  // (empty when nothing is left). Throws on failure (GitFailure gives a short summary and
  // the whole details).
  using Downloader = std::function<Finish(const std::string& id, const std::vector<std::string>& oids,
                                          const std::string& contents, const Progress& progress, Deadline deadline)>;
  // Told after each batch: `failure` is nothing on success, else {summary, details}.
  using BatchObserver = std::function<void(const std::string& id, const std::optional<std::pair<std::string, std::string>>& failure)>;

  ContentStore(std::string root, Downloader downloader, BatchObserver observer = {});
  ~ContentStore() override;  // waits for the downloads that run (each bounded by its deadline)
  ContentStore(const ContentStore&) = delete;
  ContentStore& operator=(const ContentStore&) = delete;

  std::string content(const std::string& id, const std::string& oid, Deadline deadline) override;
  std::optional<uint64_t> heldSize(const std::string& id, const std::string& oid) override;
  void fetch(const std::string& id, const std::vector<std::string>& oids, Deadline deadline) override;

  // Downloads every blob of `oids` not held, as one batch with progress (counts of this
  // batch), and waits for it. Throws ContentUnavailable as fetch() does (the whole reason
  // went to the batch observer).
  void download(const std::string& id, const std::vector<std::string>& oids, const Progress& progress,
                Deadline deadline);

  // The files of repository `id`'s tip, for reading ahead (see ReadAhead).
  void setReadOrder(const std::string& id, const std::vector<RepositoryEntry>& entries);

  // The folder of repository `id`'s contents and the path of one content.
  std::string folder(const std::string& id) const;
  std::string path(const std::string& id, const std::string& oid) const;
  bool isHeld(const std::string& id, const std::string& oid) const;
  // Bytes held for repository `id` (the sizes of its content files).
  uint64_t heldBytes(const std::string& id) const;
  // Removes every content of repository `id` (the folder stays unless `removeFolder`).
  // Reads that already have a path keep their open files.
  void forget(const std::string& id, bool removeFolder = false);

 private:
  struct Batch;
  struct Repository;

  Repository& repository(const std::string& id);
  // Queues `oids` (those not held, nor queued already) and, when `wait`, waits for every
  // batch that holds one of them; `progress` makes it a batch of its own. Throws
  // ContentUnavailable.
  // `ownBatch`: in a batch that takes nothing else, downloaded after those queued before.
  void request(const std::string& id, const std::vector<std::string>& oids, const Progress* progress,
               Deadline deadline, bool wait = true, bool ownBatch = false);
  void runDownloads(const std::string& id, Repository& repository);
  // Marks `batch` done (`failure` or not), tells the observer and wakes its waiters.
  void complete(const std::string& id, Repository& repository, const std::shared_ptr<Batch>& batch,
                std::optional<std::pair<std::string, std::string>> failure);

  const std::string root_;
  const Downloader downloader_;
  const BatchObserver observer_;
  std::mutex mutex_;  // guards repositories_ (the map only, never held across a wait)
  std::map<std::string, std::unique_ptr<Repository>> repositories_;
};

}  // namespace velmora::host
