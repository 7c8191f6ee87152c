/*
 * Builds a small network beside the test's own and runs a DNS and DHCP server and a web server in
 * it. The constructor goes in steps that rest on each other: the namespace and its veth link, the
 * resolver file mounted over the host's, the web content, then the servers. A step found to have
 * failed is described in error_, which the caller must check, as nothing is thrown for it.
 * startOutside() records each child it starts in servers_, and the destructor ends those before it
 * removes the link and the namespace.
 */
#include "net/outside_network.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness/client.h"

namespace tavik::testing {

std::string shell(const std::string& command) {
  std::string text;
  FILE* out = ::popen((command + " 2>&1").c_str(), "r");
  // Not empty, so that callers who compare the result with "" see a failure.
  if (out == nullptr) return "<popen>";
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
  // This is the wait status, not the exit code: a command that exits with 1 gives "<status 256>".
  int status = ::pclose(out);
  if (status != 0) text += "<status " + std::to_string(status) + ">";
  return text;
}

OutsideNetwork::OutsideNetwork() {
  std::string up = shell(
      std::string("ip netns add outside && ip link add uplink0 type veth peer name uplink1 netns "
                  "outside && ip addr add ") +
      kUplinkHost +
      "/24 dev uplink0 && ip link set uplink0 up && ip -n outside link set lo up && " +
      "ip -n outside addr add " + kOutsideAddress + "/24 dev uplink1 && ip -n outside link set " +
      "uplink1 up");
  // The commands are joined by && and print nothing when they succeed, so any text means that one
  // failed. The destructor still runs after this return and removes what was made.
  if (!up.empty()) {
    error_ = "the outside namespace: " + up;
    return;
  }
  // The host's resolver is the outside DNS server, in this mount namespace only.
  std::string resolv = dir_ / "resolv.conf";
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the mount.
  std::ofstream(resolv) << "nameserver " << kOutsideAddress << "\n";
  std::error_code ignored;
  // /etc/resolv.conf is often a symbolic link; the mount goes on the file it leads to. A bind
  // mount needs an existing target, so a missing one is created empty.
  std::filesystem::path target = std::filesystem::weakly_canonical("/etc/resolv.conf", ignored);
  if (!std::filesystem::exists(target)) {
    std::filesystem::create_directories(target.parent_path(), ignored);
    std::ofstream{target};
  }
  if (::mount(resolv.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = "bind mount of resolv.conf";
    return;
  }
  std::filesystem::create_directories(dir_ / "www/cgi-bin");
  std::ofstream(dir_ / "www/index.html") << "hello from outside\n";
  std::string cgi = dir_ / "www/cgi-bin/peer";
  std::ofstream(cgi) << "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                        "echo \"peer $REMOTE_ADDR\"\n";
  std::filesystem::permissions(
      cgi, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
               std::filesystem::perms::others_read | std::filesystem::perms::group_exec |
               std::filesystem::perms::others_exec);
  ::chmod(dir_.path().c_str(), 0755);
  // Host configuration is kept out, so the answers come from these options alone. Both servers
  // stay in the foreground, since one that put itself in the background would leave the destructor
  // with the wrong pid.
  startOutside({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                "--no-hosts", "--bind-interfaces",
                std::string("--listen-address=") + kOutsideAddress,
                std::string("--address=/") + kOutsideName + "/" + kOutsideAddress,
                std::string("--dhcp-range=") + kOutsideLeases + ",255.255.255.0,1h",
                "--dhcp-leasefile=" + leaseFile(), "--pid-file=", "--user=root"});
  startOutside({"/bin/busybox", "httpd", "-f", "-p", std::string(kOutsideAddress) + ":8080", "-h",
                dir_ / "www"});
  // A fork returns before its server listens, and a program that could not be executed shows only
  // here, as a missing port.
  bool listening = eventually(
      [] {
        std::string ss = shell("ip netns exec outside ss -Hln");
        return ss.find(std::string(kOutsideAddress) + ":53") != std::string::npos &&
               ss.find(std::string(kOutsideAddress) + ":8080") != std::string::npos;
      },
      std::chrono::seconds(10));
  if (!listening) error_ = "the outside servers: " + shell("ip netns exec outside ss -lnp");
}

OutsideNetwork::~OutsideNetwork() {
  // The servers are killed and reaped first, because a process inside a namespace keeps it alive
  // after its name is deleted.
  for (pid_t pid : servers_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Deleting uplink0 takes its peer with it. The semicolon lets the second command run even if the
  // first fails.
  shell("ip link del uplink0; ip netns del outside");
}

pid_t OutsideNetwork::startOutside(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"/usr/bin/ip", "netns", "exec", "outside"};
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // A failed fork gives -1, which must not reach the destructor's kill().
  if (pid > 0) servers_.push_back(pid);
  return pid;
}

}  // namespace tavik::testing
