/*
 * Maps and unmaps the pages behind receive buffers, builds the session record, and turns a session
 * into JSON by handing describeSession a visitor that converts each value by its type.
 */
#include "vmnet/session.h"

#include <sys/mman.h>

#include <new>
#include <type_traits>

namespace tavik::vmnet {

void* mapBufferPages(size_t bytes) {
  // mmap refuses a length of zero, so an empty request maps one byte's page; unmapBufferPages
  // makes the same substitution.
  if (bytes == 0) bytes = 1;
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return pages;
}

void unmapBufferPages(void* pages, size_t bytes) noexcept {
  if (pages != nullptr) ::munmap(pages, bytes == 0 ? 1 : bytes);
}

// The queue's name is built from the member vmId, since vmId_ has been moved from by then; this
// relies on vmId being declared before queue.
TavikVmnetSession::TavikVmnetSession(std::string vmId_, std::string mode_,
                                     std::optional<std::string> interfaceName_, std::string mac_,
                                     std::string socketPath_, uint32_t owner_)
    : vmId(std::move(vmId_)),
      mode(std::move(mode_)),
      interfaceName(std::move(interfaceName_)),
      mac(std::move(mac_)),
      socketPath(std::move(socketPath_)),
      owner(owner_),
      queue("net.corvane.tavik.vmnet." + vmId, os::SerialQueue::EventDelivery::kInPlace),
      started(std::chrono::system_clock::now()) {}

Json sessionDescription(const TavikVmnetSession& s, std::chrono::system_clock::time_point now) {
  Json d = Json::object();
  describeSession(s, now, [&d](ReplyWriter::Name name, const auto& value) {
    using T = std::decay_t<decltype(value)>;
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      d[name.text()] = value ? Json(*value) : Json(nullptr);
    } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
      // Dividing as a double keeps the fraction: 1500000000 ns is written as 1.5.
      d[name.text()] = std::chrono::duration<double>(value).count();
    } else {
      d[name.text()] = value;
    }
  });
  return d;
}

}  // namespace tavik::vmnet
