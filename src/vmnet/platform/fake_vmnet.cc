/*
 * Plays the network service for tests without touching the system: starts, reads, writes and stops
 * are answered from scripts and from per-interface state in memory. A test sets a script first,
 * then the session under test calls the overridden methods, which act on the FakeInterface behind
 * the handle. Handles are cast straight to FakeInterface, so they must come from this fake's
 * startInterface. One mutex guards the scripts and the interfaces alike, and callbacks are posted
 * to the caller's queue instead of being called directly. A second, smaller fake answers questions
 * about host interfaces the same way.
 */
#include "vmnet/platform/fake_vmnet.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tavik::vmnet::platform {

// Stays in force for the starts that follow until it is replaced; a start does not use it up.
void FakeVmnet::scriptStart(StartScript script) {
  std::lock_guard lock(mutex_);
  start_ = std::move(script);
}

void FakeVmnet::scriptStop(Status status, bool completes) {
  std::lock_guard lock(mutex_);
  stopStatus_ = status;
  stopCompletes_ = completes;
}

void FakeVmnet::scriptSharedList(std::optional<std::vector<std::string>> names) {
  std::lock_guard lock(mutex_);
  sharedList_ = std::move(names);
}

// Replaces what is left of an earlier script. The statuses are shared by all interfaces and used
// up one per packet, not one per write; once they run out, packets are taken.
void FakeVmnet::scriptWrites(std::deque<Status> statuses) {
  std::lock_guard lock(mutex_);
  writes_ = std::move(statuses);
}

void FakeVmnet::keepWritten(bool keep) {
  std::lock_guard lock(mutex_);
  keepWritten_ = keep;
}

uint64_t FakeVmnet::writesTaken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

void FakeVmnet::deliver(Interface* handle, std::vector<Frame> frames) {
  std::lock_guard lock(mutex_);
  auto* interface = static_cast<FakeInterface*>(handle);
  for (auto& f : frames) {
    // The newest frames are the ones lost: with a limit of 2 and one frame waiting, three
    // delivered frames leave two in the inbox and add 2 to dropped.
    if (interface->queueLimit != 0 && interface->inbox.size() >= interface->queueLimit) {
      ++interface->dropped;
    } else {
      interface->inbox.push_back(std::move(f));
    }
  }
  // One event covers the whole batch and is posted even when nothing was queued. The task carries
  // its own copy of the handler, so an event already posted still reaches it after a detach.
  if (interface->handler && interface->queue) {
    interface->queue->async([handler = interface->handler] { handler(kPacketsAvailable); });
  }
}

void FakeVmnet::limitQueue(Interface* handle, size_t frames) {
  std::lock_guard lock(mutex_);
  // Lowering the limit leaves frames already waiting in place; it is checked only when more are
  // delivered.
  static_cast<FakeInterface*>(handle)->queueLimit = frames;
}

uint64_t FakeVmnet::droppedFrames(Interface* handle, CountAge) {
  std::lock_guard lock(mutex_);
  return static_cast<FakeInterface*>(handle)->dropped;
}

void FakeVmnet::setRefused(Interface* handle, uint64_t frames) {
  std::lock_guard lock(mutex_);
  static_cast<FakeInterface*>(handle)->refused = frames;
}

uint64_t FakeVmnet::refusedFrames(Interface* handle, CountAge) {
  std::lock_guard lock(mutex_);
  return static_cast<FakeInterface*>(handle)->refused;
}

void FakeVmnet::scriptHandOver(HandOverScript script) {
  std::lock_guard lock(mutex_);
  handOver_ = script;
}

os::UniqueFd FakeVmnet::handedDescriptor(Interface* handle) {
  std::lock_guard lock(mutex_);
  record("hand over");
  auto* interface = static_cast<FakeInterface*>(handle);
  int ends[2];
  // The pipe is opened last, after both checks, so a start without hand-over creates no
  // descriptors that would need closing.
  if (!handOver_.descriptor || !interface->parameters.handOver || ::pipe2(ends, O_CLOEXEC) != 0) {
    return {};
  }
  // The write end must stay open: once a pipe's last writer closes, its reader sees end of file.
  handedWriteEnds_.emplace_back(ends[1]);
  return os::UniqueFd(ends[0]);
}

// Takes no lock: the number is set before the handle is given out and no method here changes it.
std::string FakeVmnet::deviceName(Interface* handle) {
  return "fake" + std::to_string(static_cast<FakeInterface*>(handle)->number);
}

std::optional<DeviceCounts> FakeVmnet::deviceCounts(Interface* handle) {
  std::lock_guard lock(mutex_);
  return static_cast<FakeInterface*>(handle)->counts;
}

void FakeVmnet::setCounts(Interface* handle, DeviceCounts counts) {
  std::lock_guard lock(mutex_);
  static_cast<FakeInterface*>(handle)->counts = counts;
}

Status FakeVmnet::watchDevice(Interface* handle, os::SerialQueue queue,
                              std::function<void(const std::string&)> changed) {
  std::lock_guard lock(mutex_);
  record("watch");
  // A refused watch leaves an earlier callback and queue as they were.
  if (!handOver_.watchable) return kFailure;
  auto* interface = static_cast<FakeInterface*>(handle);
  interface->deviceChanged = std::move(changed);
  interface->watchQueue = std::move(queue);
  return kSuccess;
}

void FakeVmnet::changeDevice(Interface* handle, const std::string& what) {
  // Copied out under the lock so that posting happens with it released; without a watch both stay
  // empty and nothing is posted.
  std::function<void(const std::string&)> changed;
  std::optional<os::SerialQueue> queue;
  {
    std::lock_guard lock(mutex_);
    auto* interface = static_cast<FakeInterface*>(handle);
    if (interface->stopped) return;  // the watch ended with the stop
    changed = interface->deviceChanged;
    queue = interface->watchQueue;
  }
  if (changed && queue) queue->async([changed, what] { changed(what); });
}

// The counter is not reset between floods: after 10 frames are read, size 0 returns 10 and a later
// flood goes on with number 10.
uint32_t FakeVmnet::flood(Interface* handle, size_t size) {
  std::lock_guard lock(mutex_);
  auto* interface = static_cast<FakeInterface*>(handle);
  interface->floodSize = size;
  if (size != 0 && interface->handler && interface->queue) {
    interface->queue->async([handler = interface->handler] { handler(kPacketsAvailable); });
  }
  return interface->floodNext;
}

size_t FakeVmnet::waiting(Interface* handle) const {
  std::lock_guard lock(mutex_);
  return static_cast<FakeInterface*>(handle)->inbox.size();
}

std::vector<std::string> FakeVmnet::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Number 1 is index 0. The pointer stays valid while the fake lives, since the list holds owning
// pointers and nothing is removed from it.
FakeVmnet::FakeInterface* FakeVmnet::interface(int number) const {
  std::lock_guard lock(mutex_);
  if (number < 1 || number > static_cast<int>(interfaces_.size())) return nullptr;
  return interfaces_[static_cast<size_t>(number - 1)].get();
}

int FakeVmnet::started() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(interfaces_.size());
}

std::vector<FakeVmnet::Frame> FakeVmnet::written(Interface* handle) const {
  std::lock_guard lock(mutex_);
  return static_cast<FakeInterface*>(handle)->written;
}

int FakeVmnet::reads(Interface* handle) const {
  std::lock_guard lock(mutex_);
  return static_cast<FakeInterface*>(handle)->reads;
}

int FakeVmnet::writes(Interface* handle) const {
  std::lock_guard lock(mutex_);
  return static_cast<FakeInterface*>(handle)->writes;
}

bool FakeVmnet::attached(Interface* handle) const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(static_cast<FakeInterface*>(handle)->handler);
}

// Call with mutex_ held; it is not recursive, so taking it here would deadlock.
void FakeVmnet::record(std::string call) {
  calls_.push_back(std::move(call));
}

std::optional<std::vector<std::string>> FakeVmnet::sharedInterfaceList() {
  std::lock_guard lock(mutex_);
  return sharedList_;
}

Interface* FakeVmnet::startInterface(const StartParameters& parameters, os::SerialQueue queue,
                                     StartCompletion completion) {
  std::lock_guard lock(mutex_);
  record("start");
  // A refused start is still recorded, but it uses up no number and its completion is never
  // called.
  if (!start_.returnsInterface) return nullptr;
  auto interface = std::make_unique<FakeInterface>();
  interface->number = static_cast<int>(interfaces_.size()) + 1;
  interface->parameters = parameters;
  Status status = start_.status;
  // Parameters go only with success; a scripted failure reports none.
  auto reported = status == kSuccess ? start_.parameters : std::nullopt;
  auto deliver = [status, reported, completion = std::move(completion)] {
    completion(status, reported);
  };
  // The completion is posted before the interface is in the list, but the lock is held until it
  // is, so a completion that asks the fake about it waits.
  switch (start_.completion) {
    case Completion::kAtOnce:
      queue.async(std::move(deliver));
      break;
    case Completion::kAfterDelay:
      queue.after(start_.delay, std::move(deliver));
      break;
    case Completion::kNever:
      break;
  }
  interfaces_.push_back(std::move(interface));
  return interfaces_.back().get();
}

Status FakeVmnet::setEventCallback(Interface* handle, uint32_t eventMask,
                                   std::optional<os::SerialQueue> queue, EventHandler handler) {
  std::lock_guard lock(mutex_);
  record("events " + std::to_string(eventMask));
  auto* interface = static_cast<FakeInterface*>(handle);
  // Mask 0 detaches and drops the queue too. Other masks are only recorded: whichever bits are
  // set, the handler gets packets-available events.
  if (eventMask == 0) {
    interface->handler = nullptr;
    interface->queue.reset();
  } else {
    interface->handler = std::move(handler);
    interface->queue = std::move(queue);
  }
  return kSuccess;
}

Status FakeVmnet::read(Interface* handle, PacketDescriptor* packets, int* count) {
  std::lock_guard lock(mutex_);
  auto* interface = static_cast<FakeInterface*>(handle);
  interface->reads++;
  if (interface->stopped) return kInvalidArgument;
  int got = 0;
  // A flood fills the whole batch, so the inbox below is not drained while one is on.
  for (; interface->floodSize != 0 && got < *count; ++got) {
    PacketDescriptor& p = packets[got];
    p.size = std::min(interface->floodSize, p.bufferLength);
    std::memset(p.buffer, 0xab, p.size);
    uint32_t n = interface->floodNext++;
    // Writes the number over the filler, high byte first: 258 gives the bytes 0, 0, 1, 2. Frames
    // under four bytes carry only its leading bytes.
    for (size_t i = 0; i < 4 && i < p.size; ++i)
      p.buffer[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  }
  while (got < *count && !interface->inbox.empty()) {
    Frame& frame = interface->inbox.front();
    PacketDescriptor& p = packets[got];
    // A frame longer than the buffer is cut to fit and the rest is lost, because the frame leaves
    // the inbox either way.
    p.size = std::min(frame.size(), p.bufferLength);
    std::memcpy(p.buffer, frame.data(), p.size);
    interface->inbox.pop_front();
    ++got;
  }
  *count = got;
  return kSuccess;
}

Status FakeVmnet::write(Interface* handle, PacketDescriptor* packets, int* count) {
  std::lock_guard lock(mutex_);
  auto* interface = static_cast<FakeInterface*>(handle);
  interface->writes++;
  if (interface->stopped) {
    *count = 0;
    return kInvalidArgument;
  }
  Status result = kSuccess;
  int taken = 0;
  // A refused packet does not end the batch. With success, failure, success scripted for three
  // packets, the count becomes 2 and the failure is returned; of several failures the last is
  // returned.
  for (int i = 0; i < *count; ++i) {
    Status status = kSuccess;
    if (!writes_.empty()) {
      status = writes_.front();
      writes_.pop_front();
    }
    if (status != kSuccess) {
      result = status;
      continue;
    }
    ++taken;
    if (keepWritten_) {
      interface->written.emplace_back(packets[i].buffer, packets[i].buffer + packets[i].size);
    }
  }
  taken_ += static_cast<uint64_t>(taken);
  *count = taken;
  return result;
}

Status FakeVmnet::stopInterface(Interface* handle, os::SerialQueue queue,
                                StopCompletion completion) {
  std::lock_guard lock(mutex_);
  record("stop");
  auto* interface = static_cast<FakeInterface*>(handle);
  // A scripted failure leaves the interface running and drops the completion unused.
  if (stopStatus_ != kSuccess) return stopStatus_;
  interface->stopped = true;
  // Without a completion the caller still gets kSuccess. The event handler stays attached after a
  // stop until mask 0 removes it.
  if (stopCompletes_) queue.async([completion = std::move(completion)] { completion(kSuccess); });
  return kSuccess;
}

void FakeHostInterfaces::set(std::optional<std::vector<HostInterfaceInfo>> list) {
  std::lock_guard lock(mutex_);
  list_ = std::move(list);
}

void FakeHostInterfaces::setLinkAddress(const std::string& name,
                                        std::optional<LinkAddress> address) {
  std::lock_guard lock(mutex_);
  // Removing first keeps at most one entry per name, so a new address replaces the old one and
  // passing none just forgets it.
  std::erase_if(addresses_, [&](const auto& entry) { return entry.first == name; });
  if (address) addresses_.emplace_back(name, *address);
}

int FakeHostInterfaces::linkAddressLookups() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

void FakeHostInterfaces::refuseBridging(std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  refused_ = std::move(names);
}

// Looks only at the refused names; a name missing from the interface list is admitted as well.
bool FakeHostInterfaces::admitsBridging(const std::string& name) {
  std::lock_guard lock(mutex_);
  return std::find(refused_.begin(), refused_.end(), name) == refused_.end();
}

std::optional<std::vector<HostInterfaceInfo>> FakeHostInterfaces::all() {
  std::lock_guard lock(mutex_);
  return list_;
}

std::optional<LinkAddress> FakeHostInterfaces::linkAddress(const std::string& name) {
  std::lock_guard lock(mutex_);
  ++lookups_;
  for (const auto& [n, address] : addresses_) {
    if (n == name) return address;
  }
  return std::nullopt;
}

}  // namespace tavik::vmnet::platform
