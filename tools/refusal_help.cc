/*
 * Explains two kinds of refusal by the daemon in plain lines for standard error.
 * currentRefusalFacts first collects what this process can learn about itself and seat0;
 * explainRefusal then compares the reply's error text and hands the facts to the matching writer,
 * or returns an empty string. The writers decide from the facts they are given and look up nothing
 * but user names, so the facts should be gathered close to the refusal they explain.
 */
#include "refusal_help.h"

#include <pwd.h>
#include <sys/xattr.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>

namespace tavik::tools {
namespace {

// Gives "uid 0 (root)" without a lookup, "uid 1000 (name)" for a known user, and the bare "uid
// 4343" when the password database has no entry.
std::string userText(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  if (uid == 0) return text + " (root)";
  // getpwuid returns static storage that its next call may overwrite, so the name is copied into
  // the text at once.
  if (const passwd* pw = ::getpwuid(uid)) text += std::string(" (") + pw->pw_name + ")";
  return text;
}
// Falls back to the path itself when the link cannot be read, so the messages always have
// something to name.
std::string readLink(const char* path) {
  char buf[4096];
  // readlink writes no terminating zero; the string is built from the returned length.
  ssize_t n = ::readlink(path, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(path);
}

std::string explainConsoleUser(const RefusalFacts& f) {
  // The rule in force is the daemon's, which the client cannot read: it names both and where the
  // daemon says which, and then what it sees for itself.
  std::string out =
      "tavik-client: refused: the daemon serves only the user logged in at the console (the "
      "active user of seat0) or, when started with TAVIK_CONSOLE_GROUP, the members of that "
      "group; never root. Its start lines say which (\"serving ...\").\n";
  out += "  this client runs as " + userText(f.clientUid) + "\n";
  out += "  the console user: " +
         (f.consoleUid ? userText(*f.consoleUid) : std::string("none (nobody on seat0)")) + "\n";
  // Under socket activation the socket is systemd's: the kernel names pid 1 as its owner, and
  // the service behind it runs as root.
  bool activated = f.daemonPid == 1;
  // Whom the daemon serves by the seat0 rule follows from its own user: as root, the console
  // user or nobody; as another user, the console user or, with none, that user.
  std::optional<uid_t> served;
  // Tested before daemonUid, since under activation the connection's owner is pid 1 and not the
  // service. If neither branch applies, served stays empty and the advice below names no user.
  if (activated) {
    served = f.consoleUid;
    out +=
        "  the socket is systemd's (tavik-usb-helper.socket): the service tavik-usb-helper "
        "runs as root, so by the seat0 rule it serves: " +
        (served ? userText(*served) : std::string("nobody")) + "\n";
  } else if (f.daemonUid) {
    served = f.consoleUid ? f.consoleUid : (*f.daemonUid != 0 ? f.daemonUid : std::nullopt);
    out += "  the daemon (pid " + std::to_string(f.daemonPid) + ") runs as " +
           userText(*f.daemonUid) + ", so by the seat0 rule it serves: " +
           (served ? userText(*served) : std::string("nobody")) + "\n";
  }
  out += "  what to do:\n";
  // Root comes first because no other advice helps it. Without a served user the sample command
  // shows "UID" as a placeholder.
  if (f.clientUid == 0) {
    std::string id = served ? std::to_string(*served) : "UID";
    out += "    root is never served: run the client as " +
           (served ? userText(*served) : std::string("the console user")) +
           ", e.g. setpriv --reuid=" + id + " --regid=" + id + " --clear-groups tavik-client ...\n";
  } else if (served && *served == f.clientUid) {
    out += "    the daemon serves you now: the console user changed after it answered; ask again\n";
  } else if (served) {
    out += "    only " + userText(*served) +
           " is served (by the seat0 rule): run the client as that user\n";
  }
  // Independent of the branches above: a daemon running as uid 1000 with an empty seat serves
  // 1000, and this way out is still printed. Root cannot be the example, so 1000 takes its place.
  if (!f.consoleUid) {
    out +=
        "    nobody is at the console (a server, a container, an ssh login): as root, have the "
        "daemon serve a group's members instead, e.g. for uid " +
        std::to_string(f.clientUid != 0 ? f.clientUid : 1000) +
        ":\n"
        "      systemctl edit tavik-usb-helper   (Environment=TAVIK_CONSOLE_GROUP=GROUP, then "
        "restart it; the user in GROUP)\n";
  }
  if (activated) {
    out +=
        "    the service, its state and its start lines: systemctl status tavik-usb-helper "
        "(journalctl -u tavik-usb-helper for all of its log)\n";
  }
  out += "  (README: \"When a request fails\"; tavik-client(1))\n";
  return out;
}

// Takes the reason without its "unsigned-client: " prefix. Fixed reasons are explained and
// returned early; an unknown one is shown as it came. The rest names the daemon's team.
std::string explainUnsigned(const std::string& reason, const RefusalFacts& f) {
  std::string out = "tavik-client: refused by the peer check: ";
  const std::string head = "peer is not signed by team ";
  if (reason.rfind(head, 0) != 0) {
    if (reason == "no peer audit token") {
      out +=
          "the daemon could not tell which process this client is (it needs SO_PEERPIDFD, "
          "Linux 6.5 or later).\n";
    } else if (reason == "peer code object unavailable") {
      out +=
          "the daemon could not open this client's executable (" + f.clientExecutable +
          "): it may have been replaced or removed while running, or /proc is not the daemon's.\n";
    } else if (reason == "requirement") {
      out +=
          "the daemon's own team label holds a quote or a backslash; relabel the daemon's "
          "executable.\n";
    } else {
      out += reason + "\n";
    }
    return out + "  (README: \"When a request fails\"; tavik-client(1))\n";
  }
  std::string rest = reason.substr(head.size());
  // The last " (" is the cut, so "ABC (-67062)" gives the team ABC and a team that itself contains
  // " (" stays whole.
  size_t open = rest.rfind(" (");
  std::string team = open == std::string::npos ? rest : rest.substr(0, open);
  out += "this daemon is signed by team " + team +
         " and serves only clients whose executable carries the same team label "
         "(the extended attribute trusted.tavik.team).\n";
  out += "  this client: " + f.clientExecutable + ", team label: ";
  // The label this process read itself comes first; the code at the end of the daemon's reason is
  // used only when it could not be read.
  if (f.clientTeam) {
    out += f.clientTeam->empty() ? "none" : "\"" + *f.clientTeam + "\"";
  } else if (rest.ends_with("(-67062)")) {
    out += "none (-67062: not signed)";
  } else if (rest.ends_with("(-67050)")) {
    out += "another team's (-67050)";
  } else {
    out += "not readable by uid " + std::to_string(f.clientUid) + " (only root sees trusted.*)";
  }
  out += "\n  what to do:\n";
  out +=
      "    as root, give the client the daemon's team label:\n      setfattr -n trusted.tavik.team "
      "-v " +
      team + " " + f.clientExecutable + "\n";
  out +=
      "    or run a development build of the daemon (an executable without the label checks "
      "users only)\n";
  return out + "  (README: \"When a request fails\"; tavik-client(1))\n";
}
}  // namespace

RefusalFacts currentRefusalFacts(std::optional<uid_t> daemonUid, pid_t daemonPid) {
  RefusalFacts f;
  // The effective uid is the one the kernel reports to the other end of a Unix socket.
  f.clientUid = ::geteuid();
  uid_t seat = 0;
  // A negative result or an active user of 0 leaves consoleUid empty, because root is never
  // served.
  if (sd_seat_get_active("seat0", nullptr, &seat) >= 0 && seat != 0) f.consoleUid = seat;
  f.daemonUid = daemonUid;
  f.daemonPid = daemonPid;
  f.clientExecutable = readLink("/proc/self/exe");
  char label[256];
  ssize_t n = ::getxattr("/proc/self/exe", "trusted.tavik.team", label, sizeof label);
  // Without the needed privilege Linux answers ENODATA for trusted.* even where a label exists, so
  // that error means "no label" only for root. After any other failure clientTeam stays unset.
  if (n >= 0) {
    f.clientTeam = std::string(label, static_cast<size_t>(n));
  } else if (f.clientUid == 0 && errno == ENODATA) {
    f.clientTeam = "";  // root sees every trusted.* label: there is none
  }
  return f;
}

// An empty result means there is nothing to add, also for a reply that is no object or whose error
// is not a string.
std::string explainRefusal(const Json& reply, const RefusalFacts& facts) {
  if (!reply.is_object()) return "";
  auto error = reply.find("error");
  if (error == reply.end() || !error->is_string()) return "";
  const std::string& e = error->get_ref<const std::string&>();
  // The whole text has to match here, while the unsigned refusal is known by its prefix:
  // "unsigned-client: requirement" passes "requirement" on.
  if (e == "not console user") return explainConsoleUser(facts);
  const std::string prefix = "unsigned-client: ";
  if (e.rfind(prefix, 0) == 0) return explainUnsigned(e.substr(prefix.size()), facts);
  return "";
}

}  // namespace tavik::tools
