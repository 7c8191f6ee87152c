/*
 * Checks both directions of the store against real sockets instead of fakes. For sending, a
 * datagram socket in this process plays the manager, and the tests compare the exact text and the
 * descriptor that arrive. For receiving, a forked child gets descriptors at fixed numbers together
 * with the LISTEN_ variables, because taking them changes the environment and closes descriptors,
 * which must not happen to the test process itself.
 */
#include "os/fd_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tavik::os {
namespace {

// A stand-in for the manager's notification socket: one datagram socket in a directory of its
// own, named by NOTIFY_SOCKET while the value lives.
class NotifySocket {
 public:
  NotifySocket() {
    char dir[] = "/tmp/tavik-fd-store-XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/notify";
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  // The next message (waiting at most a second), and the descriptor it carried, if any.
  std::string receive(UniqueFd* passed) {
    char text[512] = {};
    iovec part{text, sizeof text - 1};
    // Since SO_PASSCRED is on, the kernel adds the sender's credentials to each message, so the
    // buffer has room for them beside the descriptors; in a smaller one the control data could be
    // cut off. The loop below picks out SCM_RIGHTS by type for the same reason.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4) + CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // With the timeout, a message that never comes gives an empty string and a failed comparison
    // instead of a test that hangs.
    timeval wait{1, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ssize_t n = ::recvmsg(fd_.get(), &message, MSG_CMSG_CLOEXEC);
    if (n < 0) return "";
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && passed != nullptr) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        passed->reset(fd);
      }
    }
    return std::string(text, static_cast<size_t>(n));
  }

 private:
  std::string dir_, path_;
  UniqueFd fd_;
};

// A descriptor sent over a socket arrives under a new number, so only device and inode can show
// that two numbers refer to the same pipe.
bool sameFile(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

TEST(FdStore, StoresACopyUnderItsNameAndForgetsIt) {
  NotifySocket manager;
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  ASSERT_TRUE(descriptorStoreReachable());
  ASSERT_TRUE(storeDescriptor("keep.vmnet.A.tap", readEnd.get()));
  UniqueFd copy;
  EXPECT_EQ(manager.receive(&copy), "FDSTORE=1\nFDNAME=keep.vmnet.A.tap");
  ASSERT_TRUE(copy.valid());
  EXPECT_NE(copy.get(), readEnd.get());
  EXPECT_TRUE(sameFile(copy.get(), readEnd.get()));

  forgetStoredDescriptor("keep.vmnet.A.tap");
  UniqueFd none;
  EXPECT_EQ(manager.receive(&none), "FDSTOREREMOVE=1\nFDNAME=keep.vmnet.A.tap");
  EXPECT_FALSE(none.valid());
}

TEST(FdStore, RefusesNamesTheManagerWouldMisreadAndWorksWithoutAManager) {
  NotifySocket manager;
  int fd = STDIN_FILENO;
  // Each name breaks one rule: no prefix, the separator ':', a newline that would add a second
  // assignment to the message, a space, and 305 characters where 255 are allowed.
  for (const std::string& name :
       std::vector<std::string>{"vmnet.A", "keep.a:b", "keep.a\nFDSTOREREMOVE=1", "keep. x",
                                "keep." + std::string(300, 'x')}) {
    EXPECT_FALSE(storeDescriptor(name, fd)) << name;
  }
  // The name is valid and the socket still set, so only the negative descriptor can cause this
  // refusal.
  EXPECT_FALSE(storeDescriptor("keep.ok", -1));
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(descriptorStoreReachable());
  EXPECT_FALSE(storeDescriptor("keep.ok", fd));
}

// Runs the body in a child whose descriptors 3 and up are the given ones, passed as a service
// manager passes them; the child's exit status is the test's.
int inPassedChild(const std::vector<int>& fds, const std::string& names, int (*body)()) {
  pid_t child = ::fork();
  if (child == 0) {
    // Out of the way of the numbers they take.
    std::vector<int> high;
    // Copies start at 100, so no dup2 below can overwrite a source that is still to be moved: the
    // listening socket may itself sit at 3, where the first descriptor has to go. LISTEN_PID has
    // to be set in the child, as libsystemd ignores the variables when they name another process.
    for (int fd : fds) high.push_back(::fcntl(fd, F_DUPFD, 100));
    for (size_t i = 0; i < high.size(); ++i) ::dup2(high[i], 3 + static_cast<int>(i));
    ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
    ::setenv("LISTEN_FDNAMES", names.c_str(), 1);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // 100 marks a child that did not exit normally, apart from the small step numbers the bodies
  // return.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(FdStore, TellsTheActivationSocketFromStoredDescriptors) {
  UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;  // an abstract name: nothing to remove
  // The zero byte left in front makes the name abstract. The length given to bind stops right
  // after the text, since any further zero bytes would count as part of the name.
  std::strcpy(address.sun_path + 1, "tavik-fd-store-test");
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address),
                   sizeof(sa_family_t) + 1 + std::strlen("tavik-fd-store-test")),
            0);
  ASSERT_EQ(::listen(listening.get(), 1), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd engine(pair[0]), peer(pair[1]);
  UniqueFd stray(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));

  // The activation socket comes in the middle, named by its socket unit; a stray descriptor
  // that is neither is closed.
  int status =
      inPassedChild({engine.get(), listening.get(), stray.get(), peer.get()},
                    "keep.vmnet.A.engine:tavik-usb-helper.socket:other:keep.vmnet.A.listen", [] {
                      // The list order fixes the numbers: engine 3, listening socket 4, stray 5,
                      // peer 6. Each check returns its own number, so the exit status tells which
                      // one failed.
                      PassedDescriptors passed = takePassedDescriptors();
                      if (passed.listening.get() != 4) return 1;
                      if (passed.stored.size() != 2) return 2;
                      if (passed.stored["keep.vmnet.A.engine"].get() != 3) return 3;
                      if (passed.stored["keep.vmnet.A.listen"].get() != 6) return 4;
                      if (::fcntl(5, F_GETFD) != -1) return 5;  // the stray one was closed
                      if (std::getenv("LISTEN_FDS") != nullptr) return 6;
                      return 0;
                    });
  EXPECT_EQ(status, 0);
}

TEST(FdStore, NothingPassedIsNothingTaken) {
  // The helper sets LISTEN_FDS to "0"; the body removes it, so the call meets a missing variable,
  // as in a daemon started by hand.
  int status = inPassedChild({}, "", [] {
    ::unsetenv("LISTEN_FDS");
    PassedDescriptors passed = takePassedDescriptors();
    return passed.listening.valid() || !passed.stored.empty() ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace tavik::os
