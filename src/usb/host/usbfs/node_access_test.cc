#include "usb/host/usbfs/node_access.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavik::usb::host::usbfs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uid_t kAlice = 1000;
constexpr uid_t kBob = 1001;

// A node stand-in (a plain file of mode 0664, as udev leaves USB nodes) in a fresh directory,
// with the run directory beside it.
class NodeAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavik-node-access-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    dir_ = pattern;
    node_ = dir_ + "/002";
    std::ofstream(node_).put('x');
    ::chmod(node_.c_str(), 0664);
    fd_ = ::open(node_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    if (::fsetxattr(fd_, "user.probe", "1", 1, 0) != 0 && errno == EOPNOTSUPP) {
      GTEST_SKIP() << "the file system of /tmp has no extended attributes";
    }
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  mode_t mode() {
    struct stat st {};
    ::stat(node_.c_str(), &st);
    return st.st_mode & 07777;
  }
  bool hasAclAttribute() {
    return ::getxattr(node_.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
  }
  std::string record() {
    std::ifstream in(dir_ + "/run/node-acl");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  NodeGrant grantFor(uid_t uid) { return {node_, makedev(189, 1), uid}; }

  std::string dir_, node_;
  int fd_ = -1;
};

TEST_F(NodeAccessTest, AGrantNamesTheUserAloneAndItsRevokeLeavesTheNodeAsItWas) {
  NodeAccess access(dir_ + "/run");
  std::string error;
  ASSERT_TRUE(access.grant(fd_, grantFor(kAlice), &error)) << error;
  EXPECT_THAT(namedUsers(node_), ElementsAre(kAlice));
  EXPECT_EQ(effectiveAccess(node_, kAlice), "rw");
  EXPECT_EQ(effectiveAccess(node_, kBob), "");
  EXPECT_EQ(mode() & 0707, 0604u);  // owner and others as they were; the group bits show the mask
  EXPECT_EQ(record(), node_ + " 189:1 1000\n");

  access.revoke(fd_, grantFor(kAlice));
  EXPECT_THAT(namedUsers(node_), IsEmpty());
  EXPECT_EQ(mode(), 0664u);
  EXPECT_FALSE(hasAclAttribute());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/node-acl"));
  EXPECT_THAT(access.made(), IsEmpty());
}

TEST_F(NodeAccessTest, ANodeOfMode0600GivesTheUserReadAndWriteAndGetsItsModeBack) {
  ::chmod(node_.c_str(), 0600);
  NodeAccess access("");
  std::string error;
  ASSERT_TRUE(access.grant(fd_, grantFor(kAlice), &error)) << error;
  EXPECT_EQ(effectiveAccess(node_, kAlice), "rw");
  access.revoke(fd_, grantFor(kAlice));
  EXPECT_EQ(mode(), 0600u);
}

TEST_F(NodeAccessTest, AnEntryTheUserHadAlreadyIsNotOursToRemove) {
  NodeAccess access("");
  std::string error;
  {
    NodeAccess logind("");  // another grantor, as udev's uaccess would be
    ASSERT_TRUE(logind.grant(fd_, grantFor(kAlice), &error));
  }
  ASSERT_TRUE(access.grant(fd_, grantFor(kAlice), &error)) << error;
  EXPECT_THAT(access.made(), IsEmpty());
  access.revoke(fd_, grantFor(kAlice));
  EXPECT_EQ(effectiveAccess(node_, kAlice), "rw");
}

TEST_F(NodeAccessTest, RevokingOneUsersEntryKeepsAnotherUsersWorking) {
  NodeAccess access("");
  std::string error;
  ASSERT_TRUE(access.grant(fd_, grantFor(kAlice), &error));
  ASSERT_TRUE(access.grant(fd_, grantFor(kBob), &error));
  access.revoke(fd_, grantFor(kAlice));
  EXPECT_THAT(namedUsers(node_), ElementsAre(kBob));
  EXPECT_EQ(effectiveAccess(node_, kBob), "rw");
}

// What a udev rule may do on a "change" event: set the mode again (the mask follows the group
// bits) or flush the named entries. A refresh puts the entry back; one not ours is left alone.
TEST_F(NodeAccessTest, ARefreshPutsBackAnEntryThatAChmodOrAFlushTookAway) {
  NodeAccess access("");
  std::string error;
  ASSERT_TRUE(access.grant(fd_, grantFor(kAlice), &error));
  ::chmod(node_.c_str(), 0600);
  EXPECT_EQ(effectiveAccess(node_, kAlice), "");
  access.refresh(fd_, grantFor(kAlice));
  EXPECT_EQ(effectiveAccess(node_, kAlice), "rw");

  ::removexattr(node_.c_str(), "system.posix_acl_access");
  EXPECT_THAT(namedUsers(node_), IsEmpty());
  access.refresh(fd_, grantFor(kAlice));
  EXPECT_EQ(effectiveAccess(node_, kAlice), "rw");

  access.refresh(fd_, grantFor(kBob));
  EXPECT_EQ(effectiveAccess(node_, kBob), "");
}

TEST(NodeAccessRecord, NamesOnlyUsbNodesAndRealUsers) {
  std::vector<NodeGrant> grants = {{"/dev/bus/usb/001/002", makedev(189, 1), 1000},
                                   {"/dev/bus/usb/003/017", makedev(189, 272), 1001},
                                   {"/dev/bus/usb/003/018", makedev(189, 273), 0}};
  EXPECT_EQ(parseRecord(formatRecord(grants)), grants);
  EXPECT_THAT(parseRecord("/etc/shadow 189:1 1000\n"
                          "/dev/bus/usb/../../etc/shadow 189:1 1000\n"
                          "/dev/bus/usb/001/002 189:1\n"
                          "/dev/bus/usb/001/002 189:1 1000 extra\n"
                          "/dev/bus/usb/001/002 189:1 4294967295\n"),
              IsEmpty());
}

}  // namespace
}  // namespace tavik::usb::host::usbfs
