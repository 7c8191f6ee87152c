#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "os/fd_store.h"
#include "os/service_manager.h"
#include "os/systemd_bus.h"

namespace tavik::os {

UniqueFd takePassedListeningSocket() {
  // Stored descriptors passed with it close here: this caller keeps nothing across restarts.
  return takePassedDescriptors().listening;
}

void notifyServiceManager(std::string_view state) {
  sd_notify(0, std::string(state).c_str());
}

StopKind stopKindOfJob(std::string_view jobType) {
  using Kind = StopKind::Kind;
  if (jobType.empty()) return {Kind::kStop, "none"};
  // Every job that ends with the unit started: a restart turns into a start job once the unit
  // is down; a try-restart or reload-or-restart of a running unit without ExecReload= runs as a
  // restart; a start queued while the unit stops waits for the stop and then starts it.
  for (std::string_view restart : {"restart", "try-restart", "start", "reload-or-start"}) {
    if (jobType == restart) return {Kind::kRestart, std::string(jobType)};
  }
  // systemctl stop, a package's removal, isolate and the shutdown all stop the unit so.
  if (jobType == "stop") return {Kind::kStop, "stop"};
  return {Kind::kUnknown, "systemd's job for the unit is \"" + std::string(jobType) + "\""};
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr const char* kJobInterface = "org.freedesktop.systemd1.Job";

// One connection to systemd, each step of it within the deadline: a bus that does not answer
// in time is given up.
class Question {
 public:
  explicit Question(Clock::time_point deadline) : deadline_(deadline) {}
  // Closed without a flush: a flush waits for the bus without a bound, and nothing sent needs
  // one (every call had its reply, or was given up).
  ~Question() { sd_bus_close_unref(bus_); }
  Question(const Question&) = delete;
  Question& operator=(const Question&) = delete;

  // Connected, authenticated and (on a bus) greeted; else the error.
  std::string connect(const SystemdBusAddress& at) {
    std::string why = openSystemdBus(
        &bus_, at, deadline_,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()));
    return why.empty() ? "" : at.address + ": " + why;
  }

  // A property of an object of systemd's: read, with the reply still alive, by read (which is
  // given the message at the value, a variant's contents of the type).
  std::string property(const std::string& path, const char* interface, const char* member,
                       const char* type, const std::function<int(sd_bus_message*)>& read) {
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    int r = sd_bus_message_new_method_call(bus_, &call, kSystemd, path.c_str(),
                                           "org.freedesktop.DBus.Properties", "Get");
    if (r >= 0) r = sd_bus_message_append(call, "ss", interface, member);
    uint64_t left = leftUsec();
    if (r >= 0) r = left == 0 ? -ETIMEDOUT : sd_bus_call(bus_, call, left, &error, &reply);
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'v', type);
    if (r >= 0) r = read(reply);
    std::string text;
    if (r < 0) {
      text = std::string(member) + ": " +
             (r == -ETIMEDOUT ? "no answer in time" : busErrorText(error, r));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    return text;
  }

 private:
  uint64_t leftUsec() const { return usecUntil(deadline_); }

  Clock::time_point deadline_;
  sd_bus* bus_ = nullptr;
};

class SystemdServiceManager : public ServiceManager {
 public:
  SystemdServiceManager(std::vector<SystemdBusAddress> addresses, std::string unit)
      : addresses_(std::move(addresses)), unit_(std::move(unit)) {}

  StopKind stopKind(std::chrono::milliseconds bound) override {
    using Kind = StopKind::Kind;
    std::string unit = unit_;
    if (unit.empty()) {
      char* own = nullptr;
      int r = sd_pid_get_unit(0, &own);
      if (r < 0)
        return {Kind::kUnknown, std::string("not a unit of systemd's: ") + std::strerror(-r)};
      unit = own;
      std::free(own);
    }
    char* encoded = nullptr;
    if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit.c_str(), &encoded) < 0) {
      return {Kind::kUnknown, "no object path for " + unit};
    }
    std::string path = encoded;
    std::free(encoded);

    Question question(Clock::now() + bound);
    std::string errors;
    for (const auto& address : addresses_) {
      std::string error = question.connect(address);
      if (error.empty()) {
        errors.clear();
        break;
      }
      errors += (errors.empty() ? "" : "; ") + error;
    }
    if (!errors.empty() || addresses_.empty()) {
      return {Kind::kUnknown, "systemd's bus: " + (errors.empty() ? "none" : errors)};
    }

    // Only the unit's own main process is stopped by the unit's job; a process that merely runs
    // in its cgroup (a child, a copy started by hand) is not.
    uint32_t mainPid = 0;
    std::string error =
        question.property(path, kServiceInterface, "MainPID", "u",
                          [&](sd_bus_message* m) { return sd_bus_message_read(m, "u", &mainPid); });
    if (!error.empty()) return {Kind::kUnknown, "systemd's bus: " + error};
    if (mainPid != static_cast<uint32_t>(::getpid())) {
      return {Kind::kUnknown, "this process is not the main process of " + unit};
    }
    uint32_t jobId = 0;
    std::string jobPath;
    error = question.property(path, kUnitInterface, "Job", "(uo)", [&](sd_bus_message* m) {
      const char* text = nullptr;
      int r = sd_bus_message_read(m, "(uo)", &jobId, &text);
      if (r >= 0 && text != nullptr) jobPath = text;
      return r;
    });
    if (!error.empty()) return {Kind::kUnknown, "systemd's bus: " + error};
    if (jobId == 0) return stopKindOfJob("");
    std::string type;
    error = question.property(jobPath, kJobInterface, "JobType", "s", [&](sd_bus_message* m) {
      const char* text = nullptr;
      int r = sd_bus_message_read(m, "s", &text);
      if (r >= 0 && text != nullptr) type = text;
      return r;
    });
    if (!error.empty()) return {Kind::kUnknown, "systemd's bus: " + error};
    // A job of no type at all would be taken for no job: it is none that systemd has.
    if (type.empty()) return {Kind::kUnknown, "systemd's job for the unit has no type"};
    return stopKindOfJob(type);
  }

 private:
  std::vector<SystemdBusAddress> addresses_;
  std::string unit_;
};

}  // namespace

std::unique_ptr<ServiceManager> makeSystemdServiceManager() {
  return makeSystemdServiceManager(systemdBusAddresses(), "");
}

std::unique_ptr<ServiceManager> makeSystemdServiceManager(std::vector<SystemdBusAddress> addresses,
                                                          std::string unit) {
  return std::make_unique<SystemdServiceManager>(std::move(addresses), std::move(unit));
}

}  // namespace tavik::os
