/*
 * Runs vmnet requests through the router inside the test's own process and tears down the sessions
 * they started. call() builds the sessions object and the router on first use, then handles the
 * request on the service_ queue while the test thread waits for the reply. The fixture's registry
 * lookups go through the same queue. Engines are plain connections to the socket path in a start
 * reply, and eventually() polls for what other threads do.
 */
#pragma once

#include "support/stderr_capture.h"
#include "support/unix_socket.h"

// What the in-process vmnet tests share: the real sessions logic and threads on the fake vmnet,
// session sockets in a temporary directory, standard error captured, short time limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "vmnet/platform/fake_vmnet.h"
#include "vmnet/to_guest_relay.h"
#include "vmnet/vmnet_router.h"
#include "vmnet/vmnet_sessions.h"

namespace tavik::vmnet {

using namespace std::chrono_literals;
using ::tavik::testing::StderrCapture;

inline constexpr const char* kVmA = "0f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e5f";
inline constexpr const char* kVmB = "1f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d4e5f";
inline constexpr const char* kMac = "02:00:00:00:00:01";

// Overlapping matches count, since each search resumes one character after the last hit: "aa" is
// found twice in "aaa".
inline size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits, generously, until the condition holds.
template <typename Fn>
bool eventually(Fn condition, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class VmnetTest : public ::testing::Test {
 protected:
  VmnetTest() : registry_(service_) {
    ::signal(SIGPIPE, SIG_IGN);  // as the daemon does at start
    // mkdtemp fills in the X's in place, so the template must be a writable array.
    char name[] = "/tmp/tavik-vmnet-test-XXXXXX";
    dir_ = ::mkdtemp(name);
    config_.socketDirectory = dir_ + "/sockets";
    config_.startWait = 300ms;
    config_.stopWait = 300ms;
    config_.enginePoll = 20ms;
  }
  ~VmnetTest() override {
    if (sessions_) {
      // Each pass tears down the first listed session, so the loop relies on teardown taking it
      // out of the registry.
      service_.sync([&] {
        while (registry_.size() > 0) {
          auto list = registry_.sessionList();
          sessions_->teardown(registry_.find(list[0]["id"].get<std::string>()), "test over");
        }
      });
      // Waited for outside the block above, so the queue is free while the engine threads finish.
      EXPECT_TRUE(eventually([&] { return sessions_->engineThreads() == 0; }));
      service_.sync([] {});
    }
    // With an error_code a failed removal does not throw, which in a destructor would end the test
    // program.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Built on first use, so a test can adjust config_ beforehand; the router refers to the sessions
  // object and so is made second.
  VmnetSessions& sessions() {
    if (!sessions_) {
      sessions_ = std::make_unique<VmnetSessions>(registry_, vmnet_, hosts_, config_);
      router_ = std::make_unique<VmnetRouter>(*sessions_);
    }
    return *sessions_;
  }

  Json call(const Json& request, uint32_t uid = ::geteuid()) {
    sessions();
    Json reply;
    service_.sync([&] { reply = router_->handle(request, uid); });
    return reply;
  }
  Json start(const std::string& id, const std::string& mode = "shared",
             std::optional<std::string> interface = std::nullopt, const std::string& mac = kMac) {
    Json request = {{"v", 1}, {"op", "vmnet.start"}, {"id", id}, {"mode", mode}, {"mac", mac}};
    if (interface) request["interface"] = *interface;
    return call(request);
  }
  Json stop(const Json& id) { return call({{"v", 1}, {"op", "vmnet.stop"}, {"id", id}}); }

  std::shared_ptr<TavikVmnetSession> session(const std::string& id) {
    std::shared_ptr<TavikVmnetSession> found;
    // The shared pointer keeps the session alive for the test even once the registry has dropped
    // it.
    service_.sync([&] { found = registry_.find(id); });
    return found;
  }

  // An engine of this process's user connected to the session socket; -1 on failure.
  static int connectEngine(const std::string& path) { return testing::connectTo(path); }

  // Starts a shared session and connects its engine; the engine's descriptor.
  int startConnected(const std::string& id, const std::string& mode = "shared",
                     std::optional<std::string> interface = std::nullopt) {
    Json reply = start(id, mode, interface);
    EXPECT_EQ(reply["ok"], true) << reply;
    int fd = connectEngine(reply.value("socket", ""));
    EXPECT_GE(fd, 0);
    // A connect succeeds as soon as the socket's backlog takes it, so the session's own flag is
    // what shows that the engine was accepted.
    EXPECT_TRUE(eventually([&] { return session(id) && session(id)->connected.load(); }));
    return fd;
  }

  std::string log() const { return stderr_.text(); }
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    return eventually([&] { return log().find(text) != std::string::npos; }, timeout);
  }

  // Members are destroyed in reverse order: the router before the sessions, those before the
  // registry and queue they use, and the capture last, so it also covers the others' destruction.
  StderrCapture stderr_;
  os::SerialQueue service_{"test.service"};
  SessionRegistry registry_;
  platform::FakeVmnet vmnet_;
  platform::FakeHostInterfaces hosts_;
  std::string dir_;
  SessionConfig config_;
  std::unique_ptr<VmnetSessions> sessions_;
  std::unique_ptr<VmnetRouter> router_;
};

}  // namespace tavik::vmnet
