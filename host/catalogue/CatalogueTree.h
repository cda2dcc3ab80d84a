// CatalogueTree: lumatrove's served tree, the catalogue of repositories.
//
// The root holds one folder per owner, each holding one folder per repository name
// (OWNER/NAME, from RepositoryView::id). Below a repository folder:
// * a virtual repository (RepositoryView::Kind::virtualTree) is served from its entries:
//   folders, files with their git modes (0644 or 0755), symbolic links whose targets are
//   the entries' and are never followed; every mutation answers EROFS; file contents come
//   from the ContentSource the first time a file is read (planRead waits for it, bounded,
//   and answers EIO when it cannot be had);
// * a prepared repository (Kind::workTree) is its working tree served as a real directory
//   (a FileService of its own), writable.
// The root and owner folders are read-only (EROFS) too.
//
// Numbers: a node keeps its number and generation for as long as the tree lives, through
// new views of its repository; a path of a virtual repository keeps its number in the
// next view of the same repository while it keeps its type.
//
// Thread safety: every member function may run concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "host/catalogue/ContentSource.h"
#include "host/catalogue/RepositoryView.h"
#include "service/tree/ServedTree.h"

namespace velmora::host {

struct CatalogueTiming {
  // How long a read waits for a content to download before it answers EIO.
  std::chrono::milliseconds contentWait{120000};
};

class CatalogueTree final : public service::ServedTree {
 public:
  explicit CatalogueTree(ContentSource& contents, CatalogueTiming timing = {});
  ~CatalogueTree() override;

  // Adds a repository or replaces its view.
  void publish(RepositoryView view);
  // Takes a repository out of the catalogue (its folder disappears; what clients hold of
  // it keeps answering until they give it back, with ESTALE for new operations).
  void remove(const std::string& id);

  service::ServiceReply perform(const service::ServiceRequest& request, service::ClientId client) override;
  void withdraw(const service::ServiceRequest& request, const service::ServiceReply& reply,
                service::ClientId client) noexcept override;
  void releaseClient(service::ClientId client) override;
  service::ReadPlan planRead(uint64_t inode, uint64_t handle, uint64_t offset, uint64_t size) override;
  uint64_t write(uint64_t inode, uint64_t handle, uint64_t offset, std::string_view data) override;
  std::string getXattr(uint64_t inode, const std::string& name) override;
  void setXattr(uint64_t inode, const std::string& name, std::string_view value,
                service::XattrPolicy policy) override;
  service::NodeAccounting accounting() const override;

  // Restarts (CatalogueRestart.cpp): the numbers of the catalogue's own nodes by what they
  // are (owner, repository, path of a virtual repository's entry), each prepared
  // repository's slot with its FileService's own state; a restored number comes back when
  // its object is published again. Handles start from a random base in every process.
  uint64_t stateVersion() const override;
  std::string keptState() const override;
  void restoreState(const std::string& state) override;
  void startClearOfLostState() override;
  // Hand-over: the above, and what clients hold: references, handles (a virtual file's
  // content passes as its descriptor), and the delegates' own hand-overs.
  std::optional<HandOver> handOver() const override;
  void takeOver(const std::string& state, std::vector<int> descriptors) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmora::host
