#include "usb/host/usbfs/node_access.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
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
  // The node's access ACL in short text with numeric ids ("u::rw-,g::r--,g:100:rw-,m::r--,o::r--").
  std::string aclText() {
    acl_t acl = ::acl_get_file(node_.c_str(), ACL_TYPE_ACCESS);
    if (!acl) return "<none>";
    char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
    std::string result = text ? text : "<unreadable>";
    ::acl_free(text);
    ::acl_free(acl);
    return result;
  }
  bool setAcl(const std::string& text) {
    acl_t acl = ::acl_from_text(text.c_str());
    bool set = acl && ::acl_set_file(node_.c_str(), ACL_TYPE_ACCESS, acl) == 0;
    if (acl) ::acl_free(acl);
    return set;
  }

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
  EXPECT_EQ(record(), node_ + " 189:1 1000 - -\n");  // no device named here, no mask before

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

// A mask limits every entry of the group class at once. The grant lowers the entries the old mask
// had limited to what they could do under it, so that widening the mask for the user gives
// nobody else more meanwhile; the revoke puts entries and mask back exactly as they were.
TEST_F(NodeAccessTest, AMaskThatLimitedOtherEntriesComesBackAsItWasAndWidensNobodyMeanwhile) {
  struct Case {
    const char* before;
    const char* during;
  } cases[] = {
      {"u::rw-,g::r--,g:100:rw-,m::r--,o::r--", "u::rw-,u:1000:rw-,g::r--,g:100:r--,m::rw-,o::r--"},
      {"u::rw-,g::rw-,m::r--,o::---", "u::rw-,u:1000:rw-,g::r--,m::rw-,o::---"},
      // The user's own entry, limited by the mask, gets its bits back; another user's stays
      // limited.
      {"u::rw-,u:1000:rw-,u:1001:rwx,g::r--,m::r--,o::---",
       "u::rw-,u:1000:rw-,u:1001:r--,g::r--,m::rw-,o::---"},
      {"u::rw-,u:1000:r--,g::r--,m::rw-,o::---", "u::rw-,u:1000:rw-,g::r--,m::rw-,o::---"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    ASSERT_TRUE(setAcl(c.before));
    ASSERT_EQ(aclText(), c.before);
    NodeAccess access(dir_ + "/run");
    std::string error;
    ASSERT_TRUE(access.grant(fd_, grantFor(kAlice), &error)) << error;
    EXPECT_EQ(aclText(), c.during);
    access.revoke(fd_, grantFor(kAlice));
    EXPECT_EQ(aclText(), c.before);
  }
}

// A udev rule that sets the node's ACL again during a capture takes the user's entry: the refresh
// that puts it back widens the mask for the user alone, as the grant did.
TEST_F(NodeAccessTest, ARefreshAfterARewrittenAclWidensNobodyButTheUser) {
  const char* rewritten = "u::rw-,g::r--,g:100:rw-,m::r--,o::r--";
  ASSERT_TRUE(setAcl(rewritten));
  NodeAccess access(dir_ + "/run");
  std::string error;
  ASSERT_TRUE(access.grant(fd_, grantFor(kAlice), &error)) << error;
  ASSERT_TRUE(setAcl(rewritten));
  access.refresh(fd_, grantFor(kAlice));
  EXPECT_EQ(effectiveAccess(node_, kAlice), "rw");
  EXPECT_EQ(aclText(), "u::rw-,u:1000:rw-,g::r--,g:100:r--,m::rw-,o::r--");
}

// Two users' entries that end in either order leave the node with its plain mode again.
TEST_F(NodeAccessTest, TwoGrantsEndingInEitherOrderLeaveThePlainModeBehind) {
  for (bool aliceFirst : {true, false}) {
    SCOPED_TRACE(aliceFirst);
    NodeAccess access("");
    std::string error;
    ASSERT_TRUE(access.grant(fd_, grantFor(kAlice), &error));
    ASSERT_TRUE(access.grant(fd_, grantFor(kBob), &error));
    access.revoke(fd_, grantFor(aliceFirst ? kAlice : kBob));
    access.revoke(fd_, grantFor(aliceFirst ? kBob : kAlice));
    EXPECT_FALSE(hasAclAttribute()) << aclText();
    EXPECT_EQ(mode(), 0664u);
  }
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

TEST(NodeAccessRecord, KeepsTheDeviceAndWhatToPutBack) {
  NodeGrant grant{"/dev/bus/usb/001/002", makedev(189, 1), 1000, "1-1,0627:0001,3638",
                  "m=4,g100=6"};
  auto parsed = parseRecord(formatRecord({grant}));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].device, grant.device);
  EXPECT_EQ(parsed[0].restore, grant.restore);
  // A line of the earlier format names no device; a restore that is not one is no line.
  parsed = parseRecord("/dev/bus/usb/001/002 189:1 1000\n/dev/bus/usb/001/003 189:2 1000 - m=9\n");
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].device, "");
}

// A record names each user's entry on a node, and each captured node, once: one that names
// either twice is not the daemon's writing and none of it is taken.
TEST(NodeAccessRecord, OneThatNamesAGrantOrACaptureTwiceIsRefusedWhole) {
  const std::string entry = "/dev/bus/usb/001/002 189:1 1000 1-1,0627:0001 -\n";
  const std::string capture = "/dev/bus/usb/001/002 189:1 0 1-1,0627:0001 -\n";
  const std::string other = "/dev/bus/usb/001/003 189:2 1001 1-2,0627:0001 -\n";
  struct Case {
    std::string text;
    size_t taken;
  } cases[] = {
      {entry + capture + other, 3},
      {entry + other + entry, 0},
      {capture + capture, 0},
      {entry + "/dev/bus/usb/001/002 189:1 1000 1-1,0627:0001 m=6\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string refusal;
    EXPECT_EQ(parseRecord(c.text, &refusal).size(), c.taken);
    EXPECT_EQ(refusal.empty(), c.taken > 0) << refusal;
  }
}

// The record is believed as the state record is: a regular file of the daemon's user that nobody
// else may write, never through a symlink.
TEST(NodeAccessRecord, IsReadOnlyFromAFileOfTheDaemonsOwn) {
  char pattern[] = "/tmp/tavik-node-record-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  std::string dir = pattern;
  const std::string line = "/dev/bus/usb/001/002 189:1 1000 1-1,0627:0001 -\n";
  auto write = [&](const std::string& path, mode_t mode) {
    std::ofstream(path) << line;
    ::chmod(path.c_str(), mode);
  };
  write(dir + "/ours", 0644);
  write(dir + "/writable", 0666);
  write(dir + "/group-writable", 0664);
  write(dir + "/foreign", 0644);
  ASSERT_EQ(::chown((dir + "/foreign").c_str(), 1000, 1000), 0);
  ASSERT_EQ(::symlink((dir + "/ours").c_str(), (dir + "/link").c_str()), 0);
  struct Case {
    const char* name;
    bool taken;
  } cases[] = {{"ours", true},     {"writable", false}, {"group-writable", false},
               {"foreign", false}, {"link", false},     {"missing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string refusal;
    EXPECT_EQ(readRecord(dir + "/" + c.name, &refusal).size(), c.taken ? 1u : 0u);
    // A missing record is none, not a refusal.
    EXPECT_EQ(refusal.empty(), c.taken || std::string(c.name) == "missing") << refusal;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavik::usb::host::usbfs
