// DelegatedRepository: a prepared repository's working tree, served by a FileService of
// its own and moved into the catalogue's number space.
//
// The catalogue's own nodes and handles have numbers below 2^kLocalBits (slot 0); a
// delegated tree gets a slot of its own, never reused, and its numbers and handles are
// `slot << kLocalBits | local`, but for the FileService's root (local 1): that is the
// repository folder, and it keeps the catalogue's own number and generation of that folder,
// the ones it had while the repository was virtual and has again when it is freed, so that
// a shell or file manager sitting in the folder keeps working when the kind changes. The
// catalogue counts the lookup references on that number itself (the owner folder's lookups
// and listings hand it out), every other operation on it is the FileService's.
//
// A view that replaces the working tree, or the repository's removal, makes the delegate
// stale: new operations answer ESTALE, while releases and forgets of what clients still
// hold go through until its accounting is zero and the catalogue drops it.
//
// Thread safety: every member function may run concurrently (FileService's own).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "service/tree/FileService.h"

namespace velmora::host {

// A first handle number for one process, drawn anew in each: handles of an earlier process
// of the host stay unknown to this one. Far below 2^kLocalBits, so a slot never runs out.
uint64_t randomHandleBase();

class DelegatedRepository {
 public:
  static constexpr unsigned kLocalBits = 40;
  static constexpr uint64_t kLocalMask = (uint64_t{1} << kLocalBits) - 1;
  // Keeps `slot << kLocalBits | local` away from 2^64-1.
  static constexpr uint64_t kMaximumSlot = (uint64_t{1} << (64 - kLocalBits)) - 2;

  // Opens the working tree; throws ServiceFailure when it cannot be served.
  DelegatedRepository(uint64_t slot, const std::string& workTree, uint64_t rootNumber, uint64_t rootGeneration);

  static uint64_t slotOf(uint64_t number) { return number >> kLocalBits; }

  uint64_t slot() const { return slot_; }
  const std::string& workTree() const { return workTree_; }
  // The repository folder's number and generation in the catalogue.
  uint64_t rootNumber() const { return rootNumber_; }
  uint64_t rootGeneration() const { return rootGeneration_; }

  bool stale() const { return stale_.load(); }
  void makeStale() { stale_.store(true); }

  // `request` and the reply in the catalogue's numbers.
  service::ServiceReply perform(const service::ServiceRequest& request, service::ClientId client);
  void withdraw(const service::ServiceRequest& request, const service::ServiceReply& reply,
                service::ClientId client) noexcept;
  // Gives back references to delegated numbers other than the root's.
  void forget(const std::vector<std::pair<uint64_t, uint64_t>>& references, service::ClientId client);
  void releaseClient(service::ClientId client) { service_->releaseClient(client); }

  service::ReadPlan planRead(uint64_t inode, uint64_t handle, uint64_t offset, uint64_t size);
  uint64_t write(uint64_t inode, uint64_t handle, uint64_t offset, std::string_view data);
  std::string getXattr(uint64_t inode, const std::string& name);
  void setXattr(uint64_t inode, const std::string& name, std::string_view value, service::XattrPolicy policy);

  service::NodeAccounting accounting() const { return service_->accounting(); }

  // Restarts: the FileService's own state, in its local numbers (see ServedTree). The
  // catalogue keeps it with the slot, so a later process serves the same tree in the same
  // slot and the kernel's numbers reach the same files.
  uint64_t stateVersion() const { return service_->stateVersion(); }
  std::string keptState() const { return service_->keptState(); }
  void restoreState(const std::string& state) { service_->restoreState(state); }
  std::optional<service::ServedTree::HandOver> handOver() const { return service_->handOver(); }
  void takeOver(const std::string& state, std::vector<int> descriptors) {
    service_->takeOver(state, std::move(descriptors));
  }

 private:
  uint64_t global(uint64_t local) const;
  uint64_t globalHandle(uint64_t local) const;
  // A number of this delegate in the FileService's numbering; ESTALE for another's.
  uint64_t localNode(uint64_t number) const;
  // EBADF for a handle of another tree.
  uint64_t localHandle(uint64_t handle) const;
  service::ServiceRequest localRequest(const service::ServiceRequest& request) const;
  service::ReplyNode globalNode(service::ReplyNode node) const;
  service::ServiceReply globalReply(service::ServiceReply reply) const;
  service::ServiceReply localReply(const service::ServiceReply& reply) const;

  const uint64_t slot_;
  const std::string workTree_;
  const uint64_t rootNumber_;
  const uint64_t rootGeneration_;
  std::shared_ptr<service::FileService> service_;
  std::atomic<bool> stale_{false};
};

}  // namespace velmora::host
