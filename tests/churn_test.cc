// The real daemon under churn and under a low descriptor limit: what it holds comes back to where
// it was, and running out of descriptors fails a request, never the daemon.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/json.h"
#include "harness/client.h"
#include "harness/console_requests.h"
#include "harness/daemon_process.h"
#include "harness/engines.h"
#include "harness/namespaces.h"

namespace tavik::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDevice =
    R"({"vendorId": 1452, "productId": 4776, "serial": "C0C0", "location": 336592896,
        "interfaces": [{"class": 255}, {"class": 3}]})";

std::string vmIdOf(int i) {
  char id[64];
  std::snprintf(id, sizeof id, "2f2e8c8a-5b7a-4c1d-9e0b-2a6f1c3d%04x", i & 0xffff);
  return id;
}

Json parsed(const std::string& text) {
  auto json = parseJson(text);
  return json ? *json : Json("<not json: " + text + ">");
}

Json call(const Json& message) {
  return parsed(request(compactText(message), kConsoleUid));
}

Json stopSession(const std::string& id) {
  return call({{"v", 1}, {"op", "vmnet.stop"}, {"id", id}});
}

long entries(const std::string& directory) {
  std::error_code error;
  long n = 0;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error))
    ++n;
  return n;
}

struct Held {
  long fds = 0;
  long threads = 0;
  bool operator==(const Held&) const = default;
};

Held heldBy(pid_t pid) {
  std::string proc = "/proc/" + std::to_string(pid);
  return {entries(proc + "/fd"), entries(proc + "/task")};
}

std::ostream& operator<<(std::ostream& out, const Held& held) {
  return out << held.fds << " descriptors, " << held.threads << " threads";
}

// CPU time the process has used so far, user and system, all threads.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // after the command name
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stol(field);  // utime, stime
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

class Churn : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVIK_REQUIRE_NAMESPACES();
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    setConsoleUser(kConsoleUid);
  }
  void startDaemon() {
    control_ = dir_ / "usb-control.sock";
    daemon_ = DaemonProcess::start({.env = {"TAVIK_SIM_USB_CONTROL=" + control_}});
    ASSERT_TRUE(daemon_->waitForSocket(kClientSocket)) << daemon_->output();
    ASSERT_TRUE(daemon_->waitForSocket(control_)) << daemon_->output();
  }
  Json control(const Json& command) { return parsed(exchangeLine(control_, compactText(command))); }
  Json usb(const char* op) {
    return call(
        {{"v", 1}, {"op", op}, {"vendorId", 1452}, {"productId", 4776}, {"serial", "C0C0"}});
  }
  // The vm id of the first session whose engine is connected; empty when none is.
  std::string firstConnected() const {
    std::string out = daemon_->output();
    size_t at = out.find(": engine connected");
    if (at == std::string::npos) return {};
    size_t start = out.rfind("vmnet ", at) + 6;
    return out.substr(start, at - start);
  }
  int connectedEngines() const {
    std::string out = daemon_->output();
    int n = 0;
    for (size_t at = out.find("engine connected"); at != std::string::npos;
         at = out.find("engine connected", at + 1))
      ++n;
    return n;
  }

  TempDir dir_;
  std::string control_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// One session cycle: a start, with an engine that sends frames until the session has seen them
// all, then a stop.
void sessionCycle(int i, bool withEngine) {
  std::string id = vmIdOf(i);
  Json started = startSharedSession(id);
  ASSERT_EQ(started["ok"], true) << i << ": " << started;
  if (withEngine) {
    Engines engine({started["socket"].get<std::string>()});
    ASSERT_TRUE(engine.send(4));
    ASSERT_TRUE(eventually([&] {
      Json list = call({{"v", 1}, {"op", "vmnet.list"}});
      return list["sessions"].size() == 1 && list["sessions"][0]["fromGuest"] == 4;
    })) << i;
    ASSERT_EQ(stopSession(id), (Json{{"ok", true}, {"stopped", 1}})) << i;
  } else {
    ASSERT_EQ(stopSession(id), (Json{{"ok", true}, {"stopped", 1}})) << i;
  }
}

TEST_F(Churn, SessionsAndCapturesComeAndGoWithoutLeavingDescriptorsOrThreads) {
  startDaemon();
  // A first round of each, so that what the daemon makes once (its workers, its reactor, the
  // shared bridge) is in the baseline.
  sessionCycle(0, true);
  ASSERT_EQ(control({{"op", "attach"}, {"device", parsed(kDevice)}})["ok"], true);
  ASSERT_EQ(usb("capture"), Json({{"ok", true}}));
  ASSERT_EQ(usb("release"), Json({{"ok", true}}));
  ASSERT_EQ(control({{"op", "detach"}, {"location", 336592896}})["ok"], true);
  std::this_thread::sleep_for(1500ms);  // lent workers, if any, have ended
  Held baseline = heldBy(daemon_->pid());

  for (int i = 1; i <= 500; ++i) {
    sessionCycle(i, i % 2 == 0);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(std::filesystem::is_empty("/sys/class/net/tavik0/brif"));
  EXPECT_TRUE(std::filesystem::is_empty("/var/run/tavik-vmnet"));

  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(control({{"op", "attach"}, {"device", parsed(kDevice)}})["ok"], true) << i;
    ASSERT_EQ(usb("capture"), Json({{"ok", true}})) << i;
    ASSERT_EQ(usb("release"), Json({{"ok", true}})) << i;
    ASSERT_EQ(control({{"op", "detach"}, {"location", 336592896}})["ok"], true) << i;
  }
  EXPECT_EQ(call({{"v", 1}, {"op", "list"}})["captured"], Json::array());

  // Engine threads end within a poll of the stop; lent workers within a second of idling.
  EXPECT_TRUE(eventually([&] { return heldBy(daemon_->pid()) == baseline; }, 10s))
      << "baseline " << baseline << ", now " << heldBy(daemon_->pid());
  EXPECT_TRUE(daemon_->running());
}

// With few descriptors, the daemon serves sessions until a start fails; that start is answered as
// a start failure and leaves nothing behind, engines that cannot be accepted wait without
// spinning, and once descriptors come back the daemon serves on.
TEST_F(Churn, RunningOutOfDescriptorsFailsAStartAndTheDaemonServesOn) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour checker of that build opens a pipe to test memory it reports on;
  // with no descriptor left it reports valid objects as bad and ends the daemon.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  // Started with a low soft limit, the daemon raises it to the hard one.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low{64, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  startDaemon();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit seen{};
  ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, saved.rlim_max);
  // Then it gets few.
  rlimit few{160, 160};
  ASSERT_EQ(::prlimit(daemon_->pid(), RLIMIT_NOFILE, &few, nullptr), 0);

  std::vector<std::string> paths;
  Json failed;
  int i = 0;
  for (; i < 150; ++i) {
    Json reply = startSharedSession(vmIdOf(i));
    ASSERT_TRUE(reply.is_object()) << i << ": " << reply << "\n" << daemon_->output();
    if (reply["ok"] != true) {
      failed = reply;
      break;
    }
    paths.push_back(reply["socket"]);
  }
  ASSERT_TRUE(failed.is_object()) << "150 sessions started under a limit of 160 descriptors";
  ASSERT_GE(paths.size(), 10u);
  std::string error = failed.value("error", "");
  EXPECT_TRUE(error.rfind("vmnet shared interface could not start: ", 0) == 0 ||
              error.rfind("socket /var/run/tavik-vmnet/" + vmIdOf(i) + ".sock: ", 0) == 0)
      << failed;
  EXPECT_FALSE(std::filesystem::exists("/var/run/tavik-vmnet/" + vmIdOf(i) + ".sock"));
  EXPECT_EQ(entries("/sys/class/net/tavik0/brif"), static_cast<long>(paths.size()));
  Json list = call({{"v", 1}, {"op", "vmnet.list"}});
  EXPECT_EQ(list["sessions"].size(), paths.size());
  EXPECT_TRUE(daemon_->running());

  // An engine for every session: those the daemon has no descriptor for stay in their backlog,
  // and their threads wait between tries.
  {
    Engines engines(paths);
    ASSERT_TRUE(eventually([&] { return connectedEngines() > 0; })) << daemon_->output();
    std::this_thread::sleep_for(1s);
    int connected = connectedEngines();
    ASSERT_LT(connected, static_cast<int>(paths.size())) << "every engine was accepted";
    auto before = cpuTime(daemon_->pid());
    std::this_thread::sleep_for(2s);
    auto used = cpuTime(daemon_->pid()) - before;
    EXPECT_LT(used, 500ms) << "the daemon spun while out of descriptors";

    // A connected engine goes: its session ends, and a waiting engine is accepted in its place.
    int gone = 0;
    while (gone < static_cast<int>(paths.size()) && vmIdOf(gone) != firstConnected()) ++gone;
    ASSERT_TRUE(engines.close(gone));
    EXPECT_TRUE(eventually([&] { return connectedEngines() > connected; })) << daemon_->output();
    ASSERT_TRUE(engines.closeAll());
  }
  // Every engine gone: every session ends, and the daemon starts and serves a new one.
  EXPECT_TRUE(eventually([&] { return entries("/sys/class/net/tavik0/brif") == 0; }, 20s));
  Json again = startSharedSession(vmIdOf(999));
  ASSERT_EQ(again["ok"], true) << again << daemon_->output();
  {
    Engines engine({again["socket"].get<std::string>()});
    ASSERT_TRUE(engine.send(1));
    EXPECT_TRUE(eventually([&] {
      Json sessions = call({{"v", 1}, {"op", "vmnet.list"}})["sessions"];
      return sessions.size() == 1 && sessions[0]["fromGuest"] == 1;
    })) << daemon_->output();
  }
  EXPECT_TRUE(daemon_->running());
}

}  // namespace
}  // namespace tavik::testing
