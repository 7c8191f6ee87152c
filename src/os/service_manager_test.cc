/*
 * Checks how a stop is told from a restart, first by the job type alone and then end to end over a
 * Unix socket. For the latter, a fake systemd on its own thread answers sd-bus property calls in
 * the test's process, while the manager under test connects to it as a client. A test builds the
 * directory, then the fake, sets the fake's fields, and only then calls stopKind(), which makes
 * the connection. The remaining tests take away the answer instead: no such socket, a listener
 * that never accepts, or a reply held back past the bound.
 */
#include "os/service_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace tavik::os {
namespace {

using namespace std::chrono_literals;
using Kind = StopKind::Kind;

TEST(StopKindOfJob, TellsRestartsFromStops) {
  struct Case {
    const char* type;
    Kind kind;
  } cases[] = {
      {"restart", Kind::kRestart}, {"try-restart", Kind::kRestart},
      {"start", Kind::kRestart},   {"reload-or-start", Kind::kRestart},
      {"stop", Kind::kStop},       {"", Kind::kStop},  // no job: nothing starts it again
      {"reload", Kind::kUnknown},  {"verify-active", Kind::kUnknown},
      {"Restart", Kind::kUnknown}, {"restart ", Kind::kUnknown},
  };
  // The match is exact, so "Restart" and "restart " fall through to kUnknown just as "reload"
  // does, and every outcome has to carry a reason in why.
  for (const auto& c : cases) {
    StopKind stop = stopKindOfJob(c.type);
    EXPECT_EQ(stop.kind, c.kind) << '"' << c.type << '"';
    EXPECT_FALSE(stop.why.empty()) << '"' << c.type << '"';
  }
  EXPECT_EQ(stopKindOfJob("").why, "none");
  EXPECT_EQ(stopKindOfJob("try-restart").why, "try-restart");
  EXPECT_NE(stopKindOfJob("reload").why.find("\"reload\""), std::string::npos);
}

constexpr const char* kUnit = "tavik-usb-helper.service";

// A directory of its own for the test's sockets.
class SocketDir {
 public:
  // mkdtemp() writes the unique name over the X's in place, hence a writable array rather than a
  // pointer to a literal.
  SocketDir() {
    char dir[] = "/tmp/tavik-service-manager-XXXXXX";
    dir_ = ::mkdtemp(dir);
  }
  ~SocketDir() {
    // rmdir() removes only an empty directory, so a test that binds a socket under another name
    // has to add it here. Unlinking a name that was never bound fails without harm.
    for (const auto& name : {"bus", "stuck"}) ::unlink((dir_ + "/" + name).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  std::string address(const char* name) const { return "unix:path=" + path(name); }

 private:
  std::string dir_;
};

// The caller owns the descriptor returned. The checks are EXPECT_ because gtest's fatal ASSERT_
// forms need a function that returns void.
int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path has to fit sun_path (108 bytes on Linux) with its terminator; the longest used here,
  // the directory's 33 characters plus "/stuck", takes 39.
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

// systemd's side of the question, as its own socket serves it: the unit's object with its
// main process and job, and the job's object with its type. Serves connections one at a time
// until it goes.
class FakeSystemd {
 public:
  // Defaults to the test's own process, which is what stopKind() compares it with before it goes
  // on to ask for the job.
  uint32_t mainPid = static_cast<uint32_t>(::getpid());
  // Set this before the manager connects: serve() reads it once per connection to decide whether a
  // job object exists.
  uint32_t jobId = 0;  // none
  std::string jobType;
  bool hold = false;  // MainPID is answered only as the fake goes

  // The socket listens before the thread starts, so a client can connect at once and wait in the
  // backlog until serve() accepts it.
  explicit FakeSystemd(const std::string& path) : listening_(listenAt(path)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeSystemd() {
    {
      // Set under the mutex so that getMainPid() cannot check done_, find it false and then miss
      // the notification; the join below would then never return.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    released_.notify_all();
    ::shutdown(listening_, SHUT_RDWR);
    thread_.join();
    ::close(listening_);
  }

 private:
  // While hold is set this blocks the serving thread itself, so the client gets no reply at all
  // until the destructor sets done_.
  static int getMainPid(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* self, sd_bus_error*) {
    auto* s = static_cast<FakeSystemd*>(self);
    std::unique_lock lock(s->mutex_);
    s->released_.wait(lock, [&] { return !s->hold || s->done_; });
    return sd_bus_message_append(reply, "u", s->mainPid);
  }
  static int getJob(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                    void* self, sd_bus_error*) {
    auto* s = static_cast<FakeSystemd*>(self);
    // An "o" value must be a valid object path, which an empty string is not, so no job is
    // reported as (0, "/").
    std::string path = s->jobId == 0 ? "/" : jobPath(s->jobId);
    return sd_bus_message_append(reply, "(uo)", s->jobId, path.c_str());
  }
  static int getJobType(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* self, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", static_cast<FakeSystemd*>(self)->jobType.c_str());
  }
  static std::string jobPath(uint32_t id) {
    return "/org/freedesktop/systemd1/job/" + std::to_string(id);
  }

  void serve() {
    static const sd_bus_vtable kService[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("MainPID", "u", getMainPid, 0, 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable kUnitVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Job", "(uo)", getJob, 0, 0),
        SD_BUS_VTABLE_END,
    };
    static const sd_bus_vtable kJob[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("JobType", "s", getJobType, 0, 0),
        SD_BUS_VTABLE_END,
    };
    char* unitPath = nullptr;
    // The same encoding that stopKind() applies to its unit name, so both sides arrive at the same
    // object path.
    sd_bus_path_encode("/org/freedesktop/systemd1/unit", kUnit, &unitPath);
    while (!done_) {
      int fd = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      sd_bus* bus = nullptr;
      sd_id128_t id{};
      sd_id128_randomize(&id);
      sd_bus_new(&bus);
      sd_bus_set_fd(bus, fd, fd);
      // The fake takes the server's half of the authentication, for which sd-bus wants an id; the
      // random one above will do.
      sd_bus_set_server(bus, 1, id);
      sd_bus_set_anonymous(bus, 1);
      sd_bus_add_object_vtable(bus, nullptr, unitPath, "org.freedesktop.systemd1.Service", kService,
                               this);
      sd_bus_add_object_vtable(bus, nullptr, unitPath, "org.freedesktop.systemd1.Unit", kUnitVtable,
                               this);
      // Without a job there is no job object either, so a JobType call would fail; stopKind() must
      // stop at id 0.
      if (jobId != 0) {
        sd_bus_add_object_vtable(bus, nullptr, jobPath(jobId).c_str(),
                                 "org.freedesktop.systemd1.Job", kJob, this);
      }
      if (sd_bus_start(bus) >= 0) {
        while (!done_) {
          int r = sd_bus_process(bus, nullptr);
          if (r < 0) break;  // the client has gone
          // Zero means nothing was left to process. The wait is capped at 50 ms so that done_ is
          // noticed even when the client stays silent.
          if (r == 0) sd_bus_wait(bus, 50000);
        }
      }
      sd_bus_flush_close_unref(bus);
    }
    std::free(unitPath);
  }

  int listening_;
  std::mutex mutex_;
  std::condition_variable released_;
  // Atomic because serve() reads it without taking the mutex.
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

TEST(SystemdServiceManager, AsksTheUnitsJob) {
  // Declared before the fake and so destroyed after it: the serving thread has ended by the time
  // the directory goes.
  SocketDir dir;
  FakeSystemd systemd(dir.path("bus"));
  auto manager = makeSystemdServiceManager({{.address = dir.address("bus")}}, kUnit);

  StopKind stop = manager->stopKind(2s);
  EXPECT_EQ(stop.kind, Kind::kStop) << stop.why;
  EXPECT_EQ(stop.why, "none");
}

struct JobCase {
  uint32_t id;
  const char* type;
  Kind kind;
};

class SystemdJobs : public ::testing::TestWithParam<JobCase> {};

TEST_P(SystemdJobs, TheJobsTypeDecides) {
  SocketDir dir;
  FakeSystemd systemd(dir.path("bus"));
  systemd.jobId = GetParam().id;
  systemd.jobType = GetParam().type;
  auto manager = makeSystemdServiceManager({{.address = dir.address("bus")}}, kUnit);
  StopKind stop = manager->stopKind(2s);
  EXPECT_EQ(stop.kind, GetParam().kind) << stop.why;
}

INSTANTIATE_TEST_SUITE_P(Types, SystemdJobs,
                         ::testing::Values(JobCase{41, "restart", Kind::kRestart},
                                           JobCase{42, "stop", Kind::kStop},
                                           JobCase{43, "start", Kind::kRestart},
                                           JobCase{44, "reload", Kind::kUnknown},
                                           // A job systemd cannot say the type of is not none.
                                           JobCase{45, "", Kind::kUnknown}));

TEST(SystemdServiceManager, AnotherProcessesUnitIsNotTold) {
  SocketDir dir;
  FakeSystemd systemd(dir.path("bus"));
  // Any pid but our own. The "stop" job set below must not turn into kStop, since the main process
  // is checked first.
  systemd.mainPid = static_cast<uint32_t>(::getpid()) + 1;
  systemd.jobId = 7;
  systemd.jobType = "stop";
  StopKind stop = makeSystemdServiceManager({{.address = dir.address("bus")}}, kUnit)->stopKind(2s);
  EXPECT_EQ(stop.kind, Kind::kUnknown);
  EXPECT_NE(stop.why.find("not the main process of tavik-usb-helper.service"), std::string::npos)
      << stop.why;
}

TEST(SystemdServiceManager, AnUnknownUnitIsNotTold) {
  SocketDir dir;
  FakeSystemd systemd(dir.path("bus"));
  // The fake has no object at this unit's path, so the first property asked for, MainPID, already
  // fails and is named in the reason.
  StopKind stop =
      makeSystemdServiceManager({{.address = dir.address("bus")}}, "other.service")->stopKind(2s);
  EXPECT_EQ(stop.kind, Kind::kUnknown);
  EXPECT_NE(stop.why.find("MainPID"), std::string::npos) << stop.why;
}

TEST(SystemdServiceManager, TriesTheNextAddress) {
  SocketDir dir;
  FakeSystemd systemd(dir.path("bus"));
  systemd.jobId = 9;
  systemd.jobType = "restart";
  // The failed first connection leaves an error text behind, which the second one's success has to
  // clear.
  auto manager = makeSystemdServiceManager(
      {{.address = dir.address("absent")}, {.address = dir.address("bus")}}, kUnit);
  EXPECT_EQ(manager->stopKind(2s).kind, Kind::kRestart);
}

TEST(SystemdServiceManager, NoBusIsNotTold) {
  SocketDir dir;
  StopKind stop =
      makeSystemdServiceManager({{.address = dir.address("absent")},
                                 {.address = "unix:path=/nonexistent/bus", .busClient = true}},
                                kUnit)
          ->stopKind(2s);
  EXPECT_EQ(stop.kind, Kind::kUnknown);
  // Both addresses were tried, so the reason has to name each of them.
  EXPECT_NE(stop.why.find(dir.address("absent")), std::string::npos) << stop.why;
  EXPECT_NE(stop.why.find("/nonexistent/bus"), std::string::npos) << stop.why;
}

// A bus that takes the connection and never answers (systemd stuck, its queue full) cannot hold
// the stop: the question gives up at its bound.
TEST(SystemdServiceManager, AStuckBusIsGivenUpAtTheBound) {
  SocketDir dir;
  // Nobody accepts on this socket; the kernel still completes the connection from the backlog, and
  // the client then waits for an authentication reply.
  int stuck = listenAt(dir.path("stuck"));
  auto start = std::chrono::steady_clock::now();
  StopKind stop =
      makeSystemdServiceManager({{.address = dir.address("stuck")}}, kUnit)->stopKind(300ms);
  // Far above the bound, far below sd-bus's own time-outs (25 s for a call, 90 s to
  // authenticate), which are what a question without the bound waits.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(stop.kind, Kind::kUnknown);
  EXPECT_NE(stop.why.find("no answer in time"), std::string::npos) << stop.why;
  ::close(stuck);
}

// The same for a call that has no reply in time, once connected.
TEST(SystemdServiceManager, ASlowAnswerIsGivenUpAtTheBound) {
  SocketDir dir;
  FakeSystemd systemd(dir.path("bus"));
  // MainPID is the first property asked for, so the whole bound is spent on it and the reason
  // carries its name.
  systemd.hold = true;
  auto start = std::chrono::steady_clock::now();
  StopKind stop =
      makeSystemdServiceManager({{.address = dir.address("bus")}}, kUnit)->stopKind(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(stop.kind, Kind::kUnknown);
  EXPECT_NE(stop.why.find("MainPID: no answer in time"), std::string::npos) << stop.why;
}

}  // namespace
}  // namespace tavik::os
