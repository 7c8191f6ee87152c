#pragma once

#include <sys/types.h>

#include <string>

namespace tavik::testing {

// Process-level tests run the real daemon as root with its real default paths, inside private
// mount and network namespaces so that nothing on the machine is touched: a tmpfs on /run (and so
// on /var/run), a fresh sysfs on /sys, loopback up. Must be called before any thread exists.
// Returns false, with the reason, when the namespaces cannot be made (not root, no privilege).
bool enterPrivateNamespaces(std::string* why);

// True once enterPrivateNamespaces() succeeded in this process.
bool inPrivateNamespaces();

// Why the shared network cannot be set up in this process (no namespaces, no TAP devices, no
// dnsmasq or nft), for a skip; empty when it can.
std::string sharedNetworkUnavailable();

// Publishes the console user the way logind does: the seat0 file under /run/systemd/seats.
// uid 0 removes it (nobody at the console).
void setConsoleUser(uid_t uid);

// Unprivileged users for clients: the one at the console and another one.
inline constexpr uid_t kConsoleUid = 4242;
inline constexpr uid_t kOtherUid = 4343;

}  // namespace tavik::testing

// In a process-level test body: skip (with the reason) when the namespaces are not there.
#define TAVIK_REQUIRE_NAMESPACES()                                               \
  do {                                                                           \
    if (!::tavik::testing::inPrivateNamespaces())                                \
      GTEST_SKIP() << "needs root and private namespaces (see the log of main)"; \
  } while (0)
