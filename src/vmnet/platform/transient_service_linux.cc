#include "vmnet/platform/transient_service_linux.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/log.h"
#include "os/systemd_bus.h"

namespace tavik::vmnet::platform {
namespace {

using os::busErrorText;
using os::kSystemdPrivateSocket;

using namespace std::chrono_literals;

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceInterface = "org.freedesktop.systemd1.Service";
constexpr auto kJobWait = 5s;
// How long systemd may take to take a connection, and to answer one call: a bus that does not
// answer (systemd stuck, its queue full) costs the shared network its DHCP, nothing else.
constexpr auto kConnectBound = 2s;
constexpr auto kCallBound = 1500ms;
constexpr uint64_t kRestartDelayUsec = 1000000;
constexpr uint64_t kStopTimeoutUsec = 2000000;

// What a program's end was, from the service's ExecMainCode and ExecMainStatus (CLD_* codes).
std::string endText(int code, int status) {
  if (code == CLD_KILLED || code == CLD_DUMPED) return "killed by signal " + std::to_string(status);
  return "exit status " + std::to_string(status);
}

}  // namespace

// The connection to systemd and the jobs it has reported done.
struct TransientService::Bus {
  sd_bus* bus = nullptr;
  sd_bus_slot* jobRemoved = nullptr;
  sd_bus_slot* propertiesChanged = nullptr;
  std::string unit;
  std::string unitPath;
  std::string daemonUnit;  // the daemon's own, which the service is bound to
  std::string daemonUnitPath;
  std::vector<std::pair<std::string, std::string>> removedJobs;  // job path, result
  bool changed = false;

  ~Bus() {
    sd_bus_slot_unref(propertiesChanged);
    sd_bus_slot_unref(jobRemoved);
    // Closed without a flush: every call made on it had its reply, and a flush waits for a bus
    // that does not answer without a bound.
    sd_bus_close_unref(bus);
  }

  // Root reaches systemd on its own socket first, then through the system bus; signals for the
  // jobs it starts come to this connection from then on. Connecting has kConnectBound in all,
  // each call kCallBound.
  std::string connect() {
    auto deadline = std::chrono::steady_clock::now() + kConnectBound;
    std::string errors;
    for (const os::SystemdBusAddress& at : os::systemdBusAddresses()) {
      if (!at.busClient && (::geteuid() != 0 || ::access(kSystemdPrivateSocket, F_OK) != 0)) {
        continue;
      }
      std::string why = os::openSystemdBus(&bus, at, deadline, kCallBound);
      if (why.empty()) break;
      errors += (errors.empty() ? "" : "; ") + at.address + ": " + why;
    }
    if (bus == nullptr) return "systemd's bus: " + errors;
    // On a bus, only systemd's own signals count; its own socket carries no others.
    const char* sender = sd_bus_is_bus_client(bus) > 0 ? kSystemd : nullptr;
    int r = sd_bus_match_signal(bus, &jobRemoved, sender, kManagerPath, kManager, "JobRemoved",
                                &Bus::onJobRemoved, this);
    if (r >= 0) r = pathOf(unit, &unitPath);
    if (r >= 0) {
      r = sd_bus_match_signal(bus, &propertiesChanged, sender, unitPath.c_str(),
                              "org.freedesktop.DBus.Properties", "PropertiesChanged",
                              &Bus::onPropertiesChanged, this);
    }
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    if (r >= 0) {
      r = sd_bus_call_method(bus, kSystemd, kManagerPath, kManager, "Subscribe", &error, nullptr,
                             "");
    }
    std::string text = r < 0 ? "systemd's bus: " + busErrorText(error, r) : "";
    sd_bus_error_free(&error);
    return text;
  }

  // A connection that follows the unit; null with *error set when there is none.
  static std::unique_ptr<Bus> open(const std::string& unit, std::string* error) {
    auto bus = std::make_unique<Bus>();
    bus->unit = unit;
    *error = bus->connect();
    if (error->empty()) *error = bus->findDaemonUnit();
    if (!error->empty()) bus.reset();
    return bus;
  }

  // The daemon's own unit, which the service is bound to.
  std::string findDaemonUnit() {
    char* own = nullptr;
    if (sd_pid_get_unit(0, &own) < 0 || own == nullptr) {
      return "the daemon does not run in a systemd unit that " + unit + " could end with";
    }
    daemonUnit = own;
    std::free(own);
    return pathOf(daemonUnit, &daemonUnitPath) < 0 ? "no object path for " + daemonUnit : "";
  }

  static int pathOf(const std::string& name, std::string* path) {
    char* encoded = nullptr;
    int r = sd_bus_path_encode("/org/freedesktop/systemd1/unit", name.c_str(), &encoded);
    if (r >= 0) {
      *path = encoded;
      std::free(encoded);
    }
    return r;
  }

  static int onJobRemoved(sd_bus_message* m, void* self, sd_bus_error*) {
    uint32_t id = 0;
    const char *job = nullptr, *unit = nullptr, *result = nullptr;
    if (sd_bus_message_read(m, "uoss", &id, &job, &unit, &result) >= 0) {
      static_cast<Bus*>(self)->removedJobs.emplace_back(job, result);
    }
    return 0;
  }

  static int onPropertiesChanged(sd_bus_message*, void* self, sd_bus_error*) {
    static_cast<Bus*>(self)->changed = true;
    return 0;
  }

  // Runs what has come in, waiting up to `limit` for more; false when the connection failed.
  bool process(std::chrono::milliseconds limit) {
    for (;;) {
      int r = sd_bus_process(bus, nullptr);
      if (r < 0) return false;
      if (r == 0) break;
    }
    return sd_bus_wait(bus, static_cast<uint64_t>(limit.count()) * 1000) >= 0;
  }

  // The job's result ("done", "failed", ...), or why none came.
  std::string waitForJob(const std::string& job) {
    auto end = std::chrono::steady_clock::now() + kJobWait;
    for (;;) {
      for (const auto& [path, result] : removedJobs) {
        if (path == job) return result;
      }
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "not done within 5 s";
      if (!process(left)) return "the connection to systemd failed";
    }
  }

  // Calls a method that answers with a job, and waits for the job. Empty on success, else the
  // error, with its D-Bus error name in *name when the call itself was refused.
  std::string runJob(sd_bus_message* call, std::string* name = nullptr) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    sd_bus_message* reply = nullptr;
    removedJobs.clear();
    int r = sd_bus_call(bus, call, 0, &error, &reply);
    const char* job = nullptr;
    std::string text;
    if (r < 0) {
      if (name != nullptr && error.name != nullptr) *name = error.name;
      text = busErrorText(error, r);
    } else if (sd_bus_message_read(reply, "o", &job) < 0) {
      text = "no job in systemd's answer";
    } else if (std::string result = waitForJob(job); result != "done") {
      text = result;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return text;
  }

  std::string stopUnit() {
    sd_bus_message* call = nullptr;
    int r =
        sd_bus_message_new_method_call(bus, &call, kSystemd, kManagerPath, kManager, "StopUnit");
    if (r >= 0) r = sd_bus_message_append(call, "ss", unit.c_str(), "replace");
    std::string name;
    std::string error = r < 0 ? std::strerror(-r) : runJob(call, &name);
    sd_bus_message_unref(call);
    if (name == "org.freedesktop.systemd1.NoSuchUnit") return "";
    // A service that failed stays loaded with its result until that is reset.
    sd_bus_call_method(bus, kSystemd, kManagerPath, kManager, "ResetFailedUnit", nullptr, nullptr,
                       "s", unit.c_str());
    return error;
  }

  std::string daemonUnitState() { return property(kUnitInterface, "ActiveState", daemonUnitPath); }

  std::string property(const char* interface, const char* member) {
    return property(interface, member, unitPath);
  }

  std::string property(const char* interface, const char* member, const std::string& path) {
    char* value = nullptr;
    if (sd_bus_get_property_string(bus, kSystemd, path.c_str(), interface, member, nullptr,
                                   &value) < 0) {
      return "";
    }
    std::string text = value;
    std::free(value);
    return text;
  }

  template <typename T>
  T number(const char* member, char type) {
    T value{};
    sd_bus_get_property_trivial(bus, kSystemd, unitPath.c_str(), kServiceInterface, member, nullptr,
                                type, &value);
    return value;
  }
};

namespace {

// Appends one property, (sv), whose value is written by `write` within the variant of `type`.
template <typename Write>
int appendProperty(sd_bus_message* m, const char* name, const char* type, Write write) {
  int r = sd_bus_message_open_container(m, 'r', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", name);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', type);
  if (r >= 0) r = write();
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

std::vector<char*> strv(std::vector<std::string>& list) {
  std::vector<char*> v;
  for (auto& s : list) v.push_back(s.data());
  v.push_back(nullptr);
  return v;
}

int appendStrings(sd_bus_message* m, const char* name, std::vector<std::string> list) {
  return appendProperty(m, name, "as",
                        [&] { return sd_bus_message_append_strv(m, strv(list).data()); });
}

// An allow list of the `(bas)` kind: SystemCallFilter=, RestrictAddressFamilies=.
int appendAllowList(sd_bus_message* m, const char* name, std::vector<std::string> list) {
  return appendProperty(m, name, "(bas)", [&] {
    int r = sd_bus_message_open_container(m, 'r', "bas");
    if (r >= 0) r = sd_bus_message_append(m, "b", 1);
    if (r >= 0) r = sd_bus_message_append_strv(m, strv(list).data());
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
}

// The service: the program as its user with only its capabilities, in a sandbox where it may
// write nothing but the given paths, bound to the daemon's unit, started again one second after
// it ends, and forgotten by systemd once it has stopped, whatever its result.
int appendServiceProperties(sd_bus_message* m, TransientService::Settings& s,
                            const std::string& daemonUnit) {
  auto text = [&](const char* name, const std::string& value) {
    return sd_bus_message_append(m, "(sv)", name, "s", value.c_str());
  };
  auto yes = [&](const char* name) { return sd_bus_message_append(m, "(sv)", name, "b", 1); };
  auto count = [&](const char* name, uint64_t value) {
    return sd_bus_message_append(m, "(sv)", name, "t", value);
  };
  std::string description = "Tavik privileged helper's DHCP and DNS server (" + s.argv[0] + ")";
  int r = text("Description", description);
  if (r >= 0) r = appendStrings(m, "BindsTo", {daemonUnit});
  if (r >= 0) r = text("Type", "exec");
  if (r >= 0) {
    r = appendProperty(m, "ExecStart", "a(sasb)", [&] {
      int q = sd_bus_message_open_container(m, 'a', "(sasb)");
      if (q >= 0) q = sd_bus_message_open_container(m, 'r', "sasb");
      if (q >= 0) q = sd_bus_message_append(m, "s", s.argv[0].c_str());
      if (q >= 0) q = sd_bus_message_append_strv(m, strv(s.argv).data());
      if (q >= 0) q = sd_bus_message_append(m, "b", 0);
      if (q >= 0) q = sd_bus_message_close_container(m);
      if (q >= 0) q = sd_bus_message_close_container(m);
      return q;
    });
  }
  if (r >= 0) r = text("Restart", "always");
  if (r >= 0) r = count("RestartUSec", kRestartDelayUsec);
  if (r >= 0) r = count("TimeoutStopUSec", kStopTimeoutUsec);
  if (r >= 0) r = text("CollectMode", "inactive-or-failed");
  if (r >= 0) r = text("User", s.user);
  if (r >= 0) r = count("CapabilityBoundingSet", s.capabilities);
  if (r >= 0) r = count("AmbientCapabilities", s.capabilities);
  if (r >= 0) r = text("ProtectSystem", "strict");
  if (r >= 0) r = appendStrings(m, "ReadWritePaths", s.writable);
  if (r >= 0) r = text("ProtectHome", "yes");
  if (r >= 0) r = text("ProtectProc", "invisible");
  if (r >= 0) r = count("RestrictNamespaces", 0);  // the namespaces it may make: none
  for (const char* name :
       {"NoNewPrivileges", "PrivateTmp", "PrivateDevices", "ProtectKernelTunables",
        "ProtectKernelModules", "ProtectKernelLogs", "ProtectControlGroups", "ProtectClock",
        "ProtectHostname", "RestrictRealtime", "RestrictSUIDSGID", "LockPersonality",
        "MemoryDenyWriteExecute"}) {
    if (r >= 0) r = yes(name);
  }
  if (r >= 0) r = appendStrings(m, "SystemCallArchitectures", {"native"});
  if (r >= 0) r = appendAllowList(m, "SystemCallFilter", {"@system-service"});
  if (r >= 0) r = sd_bus_message_append(m, "(sv)", "SystemCallErrorNumber", "i", EPERM);
  // Netlink for the interfaces, inet for DHCP, DNS and the ping check, unix for the journal.
  if (r >= 0) {
    r = appendAllowList(m, "RestrictAddressFamilies",
                        {"AF_UNIX", "AF_NETLINK", "AF_INET", "AF_INET6"});
  }
  return r;
}

}  // namespace

std::string TransientService::startUnit(Settings& settings) {
  std::string error;
  std::unique_ptr<Bus> bus = Bus::open(settings.unit, &error);
  if (!bus) return error;
  // A service an earlier run left is replaced; the second try follows its stop.
  for (int attempt = 0;; ++attempt) {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus->bus, &call, kSystemd, kManagerPath, kManager,
                                           "StartTransientUnit");
    if (r >= 0) r = sd_bus_message_append(call, "ss", settings.unit.c_str(), "fail");
    if (r >= 0) r = sd_bus_message_open_container(call, 'a', "(sv)");
    if (r >= 0) r = appendServiceProperties(call, settings, bus->daemonUnit);
    if (r >= 0) r = sd_bus_message_close_container(call);
    if (r >= 0) r = sd_bus_message_append(call, "a(sa(sv))", 0);
    std::string refusal;
    std::string e =
        r < 0 ? std::string("systemd's bus: ") + std::strerror(-r) : bus->runJob(call, &refusal);
    sd_bus_message_unref(call);
    if (e.empty()) break;
    if (refusal != "org.freedesktop.systemd1.UnitExists" || attempt == 2) {
      if (!refusal.empty() || r < 0) return settings.unit + ": " + e;
      // Made, but it did not start (or systemd keeps starting it again): it goes.
      bus->stopUnit();
      return settings.unit + " did not start (" + e + "; journalctl -u " + settings.unit +
             " says why)";
    }
    if (std::string stop = bus->stopUnit(); !stop.empty()) {
      return settings.unit + ": the one an earlier run left does not stop: " + stop;
    }
    logLine("vmnet shared network: %@ of an earlier run stopped", settings.unit);
  }
  bus_ = std::move(bus);
  return "";
}

TransientService::TransientService(std::string name, Settings settings, Started started)
    : name_(std::move(name)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  follower_ =
      std::thread([this, settings = std::move(settings), started = std::move(started)]() mutable {
        std::string error = startUnit(settings);
        if (started) started(error);
        if (!bus_) return;
        look();
        follow();
      });
}

TransientService::~TransientService() {
  uint64_t one = 1;
  if (stop_.valid()) (void)!::write(stop_.get(), &one, sizeof one);
  follower_.join();
  if (!bus_) return;  // it never started
  std::string error = bus_->stopUnit();
  if (!error.empty()) {
    // The connection may be one that systemd closed since (a re-execution): a new one.
    std::string why;
    if (auto fresh = Bus::open(bus_->unit, &why)) error = fresh->stopUnit();
  }
  if (!error.empty()) logLine("vmnet shared network: %@ did not stop: %@", bus_->unit, error);
  pid_ = 0;
}

void TransientService::look() {
  bus_->changed = false;
  pid_ = static_cast<pid_t>(bus_->number<uint32_t>("MainPID", 'u'));
  std::string state = bus_->property(kUnitInterface, "SubState");
  if (state == subState_) return;
  auto gone = [](const std::string& s) { return s == "failed" || s == "dead" || s.empty(); };
  bool wasThere = !gone(subState_);
  subState_ = state;
  if (state == "auto-restart") {
    logLine("vmnet shared network: %@ ended (%@); starting it again in %@ s", name_,
            endText(bus_->number<int32_t>("ExecMainCode", 'i'),
                    bus_->number<int32_t>("ExecMainStatus", 'i')),
            static_cast<int64_t>(kRestartDelayUsec / 1000000));
  } else if (wasThere && gone(state) && bus_->daemonUnitState() != "deactivating") {
    // The daemon's own stop ends the service too (it is bound to the daemon's unit): that needs
    // no line. Otherwise systemd gave up on it (too many quick ends) or someone stopped it.
    std::string result = bus_->property(kServiceInterface, "Result");
    logLine("vmnet shared network: %@ ended, and systemd does not start it again (%@: %@)", name_,
            bus_->unit, state == "failed" && !result.empty() ? result : "stopped");
  }
}

bool TransientService::stopComesWithin(std::chrono::milliseconds limit) {
  pollfd fd{stop_.get(), POLLIN, 0};
  return ::poll(&fd, 1, static_cast<int>(limit.count())) > 0;
}

void TransientService::follow() {
  for (;;) {
    if (!bus_->process(0ms)) {
      // systemd closes its connections when it executes itself again (an upgrade of systemd):
      // the service runs on, and is followed again on a new connection.
      std::string why;
      std::unique_ptr<Bus> fresh;
      while (!(fresh = Bus::open(bus_->unit, &why))) {
        if (stopComesWithin(1000ms)) return;
      }
      bus_ = std::move(fresh);
      look();
      continue;
    }
    if (bus_->changed) {
      look();  // its calls may have queued more signals: they run before the next wait
      continue;
    }
    pollfd fds[2] = {
        {sd_bus_get_fd(bus_->bus), static_cast<short>(sd_bus_get_events(bus_->bus)), 0},
        {stop_.get(), POLLIN, 0}};
    uint64_t usec = UINT64_MAX;
    sd_bus_get_timeout(bus_->bus, &usec);
    int timeout = -1;
    if (usec != UINT64_MAX) {
      uint64_t now = 0;
      struct timespec ts {};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      now = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
      timeout = usec > now ? static_cast<int>((usec - now + 999) / 1000) : 0;
    }
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;  // not with valid descriptors
    if (fds[1].revents != 0) return;
  }
}

}  // namespace tavik::vmnet::platform
