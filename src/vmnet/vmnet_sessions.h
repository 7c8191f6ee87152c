#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/reply_writer.h"
#include "vmnet/platform/host_interfaces.h"
#include "vmnet/platform/vmnet.h"
#include "vmnet/session_registry.h"

namespace tavik::vmnet {

inline constexpr const char* kSessionSocketDirectory = "/var/run/tavik-vmnet";
inline constexpr uint64_t kDefaultMaxPacket = 1514;
inline constexpr int kPacketsPerRead = 64;
// Reads of the to-guest relay gathered into one write to the engine while frames keep coming:
// the receive buffer has a slot for each frame of them.
inline constexpr int kReadsPerWrite = 4;
inline constexpr int kReceiveSlots = kPacketsPerRead * kReadsPerWrite;
inline constexpr size_t kOutboxLimit = 1024;

// Fixed values of the session life, and the few seams tests need. The daemon uses the defaults.
struct SessionConfig {
  std::string socketDirectory = kSessionSocketDirectory;
  std::chrono::milliseconds startWait{10'000};
  std::chrono::milliseconds stopWait{5'000};
  std::chrono::milliseconds engineWait{60'000};
  std::chrono::milliseconds enginePoll{500};
  // Starts a detached thread; 0 or the errno of the failure.
  std::function<int(std::function<void()>)> startThread;
  // Tests only: make the named step of the session socket set-up fail with this errno.
  std::string failSocketStep;  // "socket", "bind", "chown", "chmod" or "listen"
  int failSocketErrno = 0;
};

// The life of vmnet sessions: start, engine connection, relays and teardown. The registry, the
// vmnet layer and the host interfaces are the service's and outlive this object.
//
// Queues and threads: start(), teardown() and interfaceStop() run on the service queue;
// deferredTeardown() may be called anywhere. Each session has its session queue (vmnet events,
// completions, the write source) and an engine connection thread. The service queue may wait on a
// session queue and on the engine connection thread's last use of the session; neither ever
// waits on the service queue.
class VmnetSessions {
 public:
  VmnetSessions(SessionRegistry& registry, platform::Vmnet& vmnet, platform::HostInterfaces& hosts,
                SessionConfig config = {});
  VmnetSessions(const VmnetSessions&) = delete;
  VmnetSessions& operator=(const VmnetSessions&) = delete;

  // "vmnet.start": the reply. Returns once the session runs or every trace of it is undone.
  Json start(const Json& request, uint32_t uid);

  // "vmnet.attach": the reply, with the device's descriptor attached on success. peerPid is the
  // requester's process, which the engine is or descends from. Every failure leaves nothing.
  Reply attach(const Json& request, uint32_t uid, int32_t peerPid);

  // Registers a hand-over session whose interface runs (its engine's pid and start time set),
  // watches its engine and its device. Service queue. The error text, with nothing registered,
  // when the engine is not the process that was checked any more ("bad pid") or the device
  // cannot be watched; the caller stops the interface.
  std::optional<std::string> runHandedOver(const std::shared_ptr<TavikVmnetSession>& session);

  // Ends a session once: a second call for the same record does nothing.
  void teardown(const std::shared_ptr<TavikVmnetSession>& session, std::string_view reason);
  // Queues the teardown on the service queue and returns at once.
  void deferredTeardown(std::shared_ptr<TavikVmnetSession> session, std::string reason);
  // Detaches the packets handler and stops the interface, waiting for the stop when vmnet took it.
  void interfaceStop(TavikVmnetSession& session);

  // Registers a session whose interface runs and starts its packets handler and engine
  // connection thread, the engine's connection taken over when one is given (a session carried
  // from an earlier run). Service queue. The reason it could not, with every trace undone.
  std::optional<std::string> run(const std::shared_ptr<TavikVmnetSession>& session,
                                 os::UniqueFd listening, os::UniqueFd engine);

  // Told of a session that runs, whose engine connected or that ended, in that order, from the
  // service queue or (its engine connected) the engine connection thread. Set before any start.
  using Changed = std::function<void(const std::shared_ptr<TavikVmnetSession>&)>;
  void setChanged(Changed changed) { changed_ = std::move(changed); }

  // The names vmnet can bridge to that the host admits for bridging, in vmnet's order; empty
  // when vmnet lists none.
  std::vector<std::string> bridgeableInterfaces();

  // At start, once what the last run kept is taken back (service queue, before any request):
  // removes what a killed run left, whatever runs next: session sockets that no running session
  // listens on and the vmnet layer's own leftovers, with one log line when there were any.
  void removeLeftovers();

  // Engine connection threads still running (tests wait for 0 before they end), and deferred
  // teardowns asked for so far.
  int engineThreads() const { return engineThreads_.load(); }
  uint64_t deferredTeardowns() const { return deferredTeardowns_.load(); }

  SessionRegistry& registry() { return registry_; }
  platform::Vmnet& vmnet() { return vmnet_; }
  platform::HostInterfaces& hosts() { return hosts_; }
  const SessionConfig& config() const { return config_; }

 private:
  // The host interface a bridged request names, when vmnet and the host admit it.
  std::optional<std::string> bridgedInterface(const Json& name);
  // The session's drop and refusal counts, asked of its interface while it runs.
  void followInterfaceCounts(TavikVmnetSession& s);
  // Starts the session's interface and waits a bounded time for it: running (s.iface set), or
  // stopped again with the reason it is not.
  std::optional<std::string> startAndWait(TavikVmnetSession& s,
                                          const platform::StartParameters& parameters,
                                          platform::InterfaceParameters* reported);
  void engineConnection(const std::shared_ptr<TavikVmnetSession>& session,
                        std::shared_ptr<os::UniqueFd> listenSocket, os::UniqueFd engine);
  void writeSourceSetUp(const std::shared_ptr<TavikVmnetSession>& session, int fd);

  SessionRegistry& registry_;
  platform::Vmnet& vmnet_;
  platform::HostInterfaces& hosts_;
  SessionConfig config_;
  Changed changed_;
  std::atomic<int> engineThreads_{0};
  std::atomic<uint64_t> deferredTeardowns_{0};
};

}  // namespace tavik::vmnet
