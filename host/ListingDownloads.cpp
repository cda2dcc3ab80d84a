/*
 * Reports a download's start and end around the store's fetch, the end from a destructor so that a
 * throwing fetch reports it too.
 */
#include "host/ListingDownloads.h"

namespace velmora::host {

void ListingDownloads::fetch(const std::string& id, const std::vector<std::string>& oids, Deadline deadline) {
  changed_(id, true);
  struct Ended {
    const Changed& changed;
    const std::string& id;
    ~Ended() { changed(id, false); }
  } ended{changed_, id};
  store_.fetch(id, oids, deadline);
}

}  // namespace velmora::host
