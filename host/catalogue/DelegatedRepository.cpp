/*
 * Translates between the catalogue's number space and that of one FileService. Nodes and handles
 * in requests, reads, writes and attribute calls are checked to belong to this slot and made local
 * before the service is called; the numbers in its replies are turned back on the way out. A
 * foreign number therefore throws before the service has done anything. No method here tests
 * stale(), so that is up to the caller. The slot and the root's number are constant, so
 * translating needs no lock.
 */
#include "host/catalogue/DelegatedRepository.h"

#include <random>

#include "platform/DarwinErrno.h"
#include "service/ServiceFailure.h"

namespace velmora::host {

// Drawn from 2^20 to 2^39, both included, so at least 2^39 - 1 handles remain between the base and
// the slot's last number, 2^40 - 1.
uint64_t randomHandleBase() {
  std::random_device entropy;
  std::uniform_int_distribution<uint64_t> base(uint64_t{1} << 20, uint64_t{1} << (DelegatedRepository::kLocalBits - 1));
  return base(entropy);
}

using service::ServiceFailure;
using service::ServiceReply;
using service::ServiceRequest;

// The slot is not checked here: the caller must pass 1 to kMaximumSlot, as 0 would overlap the
// catalogue's own numbers.
DelegatedRepository::DelegatedRepository(uint64_t slot, const std::string& workTree, uint64_t rootNumber,
                                         uint64_t rootGeneration)
    : slot_(slot),
      workTree_(workTree),
      rootNumber_(rootNumber),
      rootGeneration_(rootGeneration),
      service_(std::make_shared<service::FileService>(workTree)) {
  // Handles are mapped into the slot's range like numbers, so the service's own base (far
  // above it) is replaced by one drawn inside it: a handle an earlier process of the host
  // handed out in this slot is unknown here (EBADF), never another file's.
  service_->numberHandlesFrom(randomHandleBase());
}

uint64_t DelegatedRepository::global(uint64_t local) const {
  if (local == 1) return rootNumber_;
  return globalHandle(local);
}

uint64_t DelegatedRepository::globalHandle(uint64_t local) const {
  // The FileService counts from 2; running past the slot's range would collide with the next.
  if (local == 0 || local > kLocalMask) throw ServiceFailure(darwin::kENOSPC);
  // In slot 3, local 5 becomes 3 * 2^40 + 5 = 3298534883333.
  return slot_ << kLocalBits | local;
}

uint64_t DelegatedRepository::localNode(uint64_t number) const {
  // Must come first: the root's number lies in slot 0, so the slot test below would refuse it.
  if (number == rootNumber_) return 1;
  // The root is never handed out under the slot's own numbering.
  if (slotOf(number) != slot_ || (number & kLocalMask) <= 1) throw ServiceFailure(darwin::kESTALE);
  return number & kLocalMask;
}

uint64_t DelegatedRepository::localHandle(uint64_t handle) const {
  // Unlike a node, a handle may be local 1; within the slot only 0 is refused.
  if (slotOf(handle) != slot_ || (handle & kLocalMask) == 0) throw ServiceFailure(darwin::kEBADF);
  return handle & kLocalMask;
}

ServiceRequest DelegatedRepository::localRequest(const ServiceRequest& request) const {
  ServiceRequest local = request;
  if (local.inode) local.inode = localNode(*local.inode);
  if (local.parent) local.parent = localNode(*local.parent);
  if (local.oldParent) local.oldParent = localNode(*local.oldParent);
  if (local.newParent) local.newParent = localNode(*local.newParent);
  if (local.handle) local.handle = localHandle(*local.handle);
  if (local.forgets) {
    // One foreign number refuses the whole batch before any of it is forgotten.
    for (auto& [number, count] : *local.forgets) number = localNode(number);
  }
  return local;
}

service::ReplyNode DelegatedRepository::globalNode(service::ReplyNode node) const {
  // Must run before the next line, which overwrites the local 1 tested here.
  if (node.inode == 1) node.generation = rootGeneration_;
  node.inode = global(node.inode);
  return node;
}

ServiceReply DelegatedRepository::globalReply(ServiceReply reply) const {
  if (reply.node) reply.node = globalNode(*reply.node);
  if (reply.handle) reply.handle = globalHandle(*reply.handle);
  if (reply.entries) {
    for (auto& entry : *reply.entries) entry.node = globalNode(entry.node);
  }
  return reply;
}

// Undoes globalReply's numbering, so that a withdrawal names the nodes and handles as the service
// issued them.
ServiceReply DelegatedRepository::localReply(const ServiceReply& reply) const {
  ServiceReply local = reply;
  if (local.node) local.node->inode = localNode(local.node->inode);
  if (local.handle) local.handle = localHandle(*local.handle);
  if (local.entries) {
    for (auto& entry : *local.entries) entry.node.inode = localNode(entry.node.inode);
  }
  return local;
}

ServiceReply DelegatedRepository::perform(const ServiceRequest& request, service::ClientId client) {
  const ServiceRequest local = localRequest(request);
  ServiceReply reply = service_->perform(local, client);
  try {
    // Passes a copy: `reply` must keep its local numbers for the withdrawal below.
    return globalReply(reply);
  } catch (...) {
    // The client never sees this reply, for example when a number ran past the slot's range
    // (ENOSPC), so what it granted goes back to the service first.
    service_->withdraw(local, reply, client);
    throw;
  }
}

void DelegatedRepository::withdraw(const ServiceRequest& request, const ServiceReply& reply,
                                   service::ClientId client) noexcept {
  // Translation can throw, and an exception leaving a noexcept function would end the process.
  try {
    service_->withdraw(localRequest(request), localReply(reply), client);
  } catch (const std::exception&) {
    // Numbers of another tree were never this one's to give back.
  }
}

// The root's number is not refused here but would become local 1, so callers must leave it out.
void DelegatedRepository::forget(const std::vector<std::pair<uint64_t, uint64_t>>& references,
                                 service::ClientId client) {
  ServiceRequest request;
  request.op = "batchforget";
  request.forgets.emplace();
  for (const auto& [number, count] : references) request.forgets->emplace_back(localNode(number), count);
  service_->perform(request, client);
}

// If node and handle are both foreign, either ESTALE or EBADF may result, since C++ leaves the
// order of arguments open.
service::ReadPlan DelegatedRepository::planRead(uint64_t inode, uint64_t handle, uint64_t offset, uint64_t size) {
  auto plan = service_->planRead(localNode(inode), localHandle(handle), offset, size);
  // The FileService itself stays while the bytes are sent, whatever replaces the view.
  plan.owner = std::make_shared<std::pair<std::shared_ptr<service::FileService>, std::shared_ptr<const void>>>(
      service_, std::move(plan.owner));
  return plan;
}

uint64_t DelegatedRepository::write(uint64_t inode, uint64_t handle, uint64_t offset, std::string_view data) {
  return service_->write(localNode(inode), localHandle(handle), offset, data);
}

std::string DelegatedRepository::getXattr(uint64_t inode, const std::string& name) {
  return service_->getXattr(localNode(inode), name);
}

void DelegatedRepository::setXattr(uint64_t inode, const std::string& name, std::string_view value,
                                   service::XattrPolicy policy) {
  service_->setXattr(localNode(inode), name, value, policy);
}

}  // namespace velmora::host
