// ListingDownloads: the content source the catalogue reads through, which tells the host
// when a folder's listing must download that folder's files (their sizes were not told by
// the remote), so that the repository's badge shows the download while the listing waits.
// Contents and held sizes go to the store as they are.
//
// Thread safety: as the store's; `changed` may be called from several threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/catalogue/ContentSource.h"

namespace velmora::host {

class ListingDownloads final : public ContentSource {
 public:
  // Told with true before such a download of repository `id` starts, false once it ended.
  using Changed = std::function<void(const std::string& id, bool downloading)>;

  ListingDownloads(ContentSource& store, Changed changed) : store_(store), changed_(std::move(changed)) {}

  std::string content(const std::string& id, const std::string& oid, Deadline deadline) override {
    return store_.content(id, oid, deadline);
  }
  std::optional<uint64_t> heldSize(const std::string& id, const std::string& oid) override {
    return store_.heldSize(id, oid);
  }
  void fetch(const std::string& id, const std::vector<std::string>& oids, Deadline deadline) override;

 private:
  ContentSource& store_;
  const Changed changed_;
};

}  // namespace velmora::host
