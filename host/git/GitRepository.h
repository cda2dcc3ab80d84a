// GitRepository: one repository's local store, driven through git's command line.
//
// The store is a partial clone without contents (`--filter=blob:none --no-checkout`) in a
// directory of its own; its commits and trees are complete, its blobs are not. Contents
// are downloaded on demand in batches (one fetch of many object ids) and written out as
// plain files `<contents>/<oid>`, whole or not at all, which is what the catalogue serves;
// the store itself keeps no blob it downloaded for them, so that freeing a repository is
// removing those files.
//
// Safety: URLs and object ids reach git as arguments, never through a shell. Only the
// https, ssh, git and file transports are allowed (every other protocol, `ext::` and
// remote helpers included, is refused by git's own protocol.allow); submodules are never
// followed; git never prompts. Every git process is bounded in time and is killed, with
// the processes it started, when its deadline passes.
//
// Failures throw GitFailure: `what()` is one short line for the status file ("error"),
// `details()` the whole text, git's own message included, for `lumatrove status`.
//
// Thread safety: none, but for finish() (see there); the host runs one operation at a time
// on a repository.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/catalogue/RepositoryView.h"

namespace velmora::host {

class ChildProcess;

class GitFailure : public std::runtime_error {
 public:
  GitFailure(const std::string& summary, std::string details)
      : std::runtime_error(summary), details_(std::move(details)) {}
  const std::string& details() const { return details_; }

 private:
  std::string details_;
};

// A tip of the default branch: its commit and every entry of its tree.
struct GitTip {
  std::string commit;
  std::string branch;  // the remote's default branch, e.g. "main"
  int64_t commitTimeNS = 0;
  // Every folder, file and link. Sizes come from the remote's "object-info" where it
  // answers it, else they are missing; link targets are always there (their blobs are
  // small and downloaded with the tip).
  std::vector<RepositoryEntry> entries;
};

class GitRepository {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // After each blob written out: the blobs and bytes done so far in this call. While git
  // is still receiving, the counts follow its own progress (objects and bytes received).
  using Progress = std::function<void(uint64_t completedBlobs, uint64_t downloadedBytes)>;

  // Throws std::invalid_argument with a message for the user when `url` is not one git
  // may fetch here: a transport other than https, ssh (ssh:// or user@host:path), git or
  // file (an absolute local path counts as file), or text that git would take for an
  // option.
  static void checkRemoteURL(const std::string& url);
  // The repository id OWNER/NAME from the URL's last two path components (".git" taken
  // off the name); throws std::invalid_argument when they do not make a valid id.
  static std::string repositoryIdOf(const std::string& url);

  // A partial clone of `url` into `directory`, which must not exist; on failure nothing
  // is left there.
  static GitRepository clone(const std::string& url, const std::string& directory, Deadline deadline);
  // The store at `directory`, made by clone().
  explicit GitRepository(std::string directory);

  const std::string& directory() const { return directory_; }
  std::string remoteURL() const;

  // The tip of the remote's default branch as last fetched.
  GitTip tip(Deadline deadline) const;
  // Fetches the remote (commits and trees only); returns the new tip's commit.
  std::string fetch(Deadline deadline);

  // Downloads the blobs `oids` in as few fetches as git allows (those held already in
  // `contents` are skipped) and writes each to `<contents>/<oid>`, checked against its
  // id, through a temporary file and a rename.
  void download(const std::vector<std::string>& oids, const std::string& contents, const Progress& progress,
                Deadline deadline);

  // download() in its two steps, so that the next batch can be received while one is
  // written out: receive() fetches the blobs into the store (one fetch of the store at a
  // time), finish() writes them out and gives the store's copies back, and may run beside
  // the next receive(). Temporary files are not cleaned here (a finish() beside this one
  // is writing its own): removeTemporaries() before the first receive() of a process.
  struct Received {
    std::string contents;
    std::vector<std::string> wanted;    // the blobs fetched, none held before
    std::vector<std::string> newPacks;  // the packs that fetch made
    // The cat-file that writes the first of them out, started while the fetch ran so that
    // its start is not one more step a reader waits for. It looks for the fetch's pack
    // only when asked for the first blob, after the fetch ended.
    std::shared_ptr<ChildProcess> reader;
  };
  Received receive(const std::vector<std::string>& oids, const std::string& contents, const Progress& progress,
                   Deadline deadline);
  // `written` is called once every content has its name, before the store's copies go.
  void finish(const Received& received, const Progress& progress, Deadline deadline,
              const std::function<void()>& written = {}) const;
  static void removeTemporaries(const std::string& contents);

  // Prepared repositories: the tip checked out as a real working tree at directory(),
  // taking the contents held in `contents` first, so that only the others are downloaded.
  void checkout(const std::string& contents, Deadline deadline);
  bool hasWorkTree() const;
  // Why the working tree cannot go without losing something (local changes, untracked
  // files, stashes, commits not on the remote), or nothing when it can.
  std::optional<std::string> reasonToKeepWorkTree(Deadline deadline) const;
  // Removes the working tree and the contents the store took for it: the store is again
  // a partial clone without contents or checkout.
  void removeWorkTree(Deadline deadline);

 private:
  // Arguments naming this store and its working tree, so that git never looks elsewhere.
  std::vector<std::string> inStore(std::vector<std::string> arguments) const;
  std::string git(const std::string& summary, std::vector<std::string> arguments, Deadline deadline,
                  std::string_view input = {}) const;
  // After a clone or a rebuild: no automatic repacking, origin/HEAD set, no local branch.
  void settle(Deadline deadline);
  std::string defaultBranch(Deadline deadline) const;
  std::unordered_map<std::string, std::string> linkTargets(std::vector<std::string> oids, const std::string& commit,
                                                           Deadline deadline) const;
  // One fetch of the objects `oids` into the store.
  void fetchObjects(const std::vector<std::string>& oids, const Progress& progress, Deadline deadline) const;
  // `prestarted`: a cat-file of this store started already, for the first slice (else one is).
  void writeOut(const std::vector<std::string>& oids, const std::string& contents, const Progress& progress,
                Deadline deadline, ChildProcess* prestarted = nullptr) const;
  void rebuildStore(const std::string& branch, Deadline deadline);
  // git cat-file --batch on this store, which never fetches what it lacks.
  std::shared_ptr<ChildProcess> startCatFile() const;

  std::string directory_;
};

}  // namespace velmora::host
