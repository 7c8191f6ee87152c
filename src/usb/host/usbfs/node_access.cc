#include "usb/host/usbfs/node_access.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <type_traits>

namespace tavik::usb::host::usbfs {
namespace {

struct AclFree {
  void operator()(acl_t acl) const { ::acl_free(acl); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// The named-user entry of the uid, or nothing.
acl_entry_t userEntry(acl_t acl, uid_t uid) {
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    auto* qualifier = static_cast<uid_t*>(::acl_get_qualifier(entry));
    bool same = qualifier && *qualifier == uid;
    ::acl_free(qualifier);
    if (same) return entry;
  }
  return nullptr;
}

// The permissions of an entry of the group class, after the mask (when there is one).
int effective(acl_t acl, acl_entry_t entry) {
  auto bits = [](acl_entry_t e) {
    acl_permset_t set;
    if (::acl_get_permset(e, &set) != 0) return 0;
    return (::acl_get_perm(set, ACL_READ) == 1 ? 4 : 0) |
           (::acl_get_perm(set, ACL_WRITE) == 1 ? 2 : 0);
  };
  int perms = bits(entry);
  acl_entry_t e;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &e) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(e, &tag) == 0 && tag == ACL_MASK) perms &= bits(e);
  }
  return perms;
}

bool hasReadWrite(acl_t acl, uid_t uid) {
  acl_entry_t entry = userEntry(acl, uid);
  return entry && effective(acl, entry) == 6;
}

// The uid's entry set to read and write, the mask widened to let it count.
bool addReadWrite(Acl& acl, uid_t uid) {
  acl_t raw = acl.get();
  acl_entry_t entry = userEntry(raw, uid);
  if (!entry) {
    if (::acl_create_entry(&raw, &entry) != 0) return false;
    acl.release();
    acl.reset(raw);
    if (::acl_set_tag_type(entry, ACL_USER) != 0 || ::acl_set_qualifier(entry, &uid) != 0) {
      return false;
    }
  }
  acl_permset_t set;
  if (::acl_get_permset(entry, &set) != 0 || ::acl_clear_perms(set) != 0 ||
      ::acl_add_perm(set, ACL_READ) != 0 || ::acl_add_perm(set, ACL_WRITE) != 0 ||
      ::acl_set_permset(entry, set) != 0) {
    return false;
  }
  raw = acl.get();
  if (::acl_calc_mask(&raw) != 0) return false;
  acl.release();
  acl.reset(raw);
  return true;
}

// The uid's entry removed; with no other named entry left the mask goes too, so that the node's
// mode is what it was before the entry came.
bool removeUser(Acl& acl, uid_t uid) {
  acl_entry_t entry = userEntry(acl.get(), uid);
  if (!entry) return false;
  if (::acl_delete_entry(acl.get(), entry) != 0) return false;
  bool named = false;
  acl_entry_t mask = nullptr;
  acl_entry_t e;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl.get(), which, &e) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(e, &tag) != 0) continue;
    if (tag == ACL_USER || tag == ACL_GROUP) named = true;
    if (tag == ACL_MASK) mask = e;
  }
  if (!named && mask) return ::acl_delete_entry(acl.get(), mask) == 0;
  acl_t raw = acl.get();
  if (::acl_calc_mask(&raw) != 0) return false;
  acl.release();
  acl.reset(raw);
  return true;
}

}  // namespace

// The node at the path is still the device of the grant.
bool sameNode(const NodeGrant& grant) {
  struct stat st {};
  return ::lstat(grant.node.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == grant.number;
}

namespace {

void removeByPath(const NodeGrant& grant) {
  if (!sameNode(grant)) return;
  Acl acl(::acl_get_file(grant.node.c_str(), ACL_TYPE_ACCESS));
  if (acl && removeUser(acl, grant.uid))
    ::acl_set_file(grant.node.c_str(), ACL_TYPE_ACCESS, acl.get());
}

}  // namespace

NodeAccess::NodeAccess(std::string runDirectory)
    : recordPath_(runDirectory.empty() ? std::string() : runDirectory + "/node-acl") {
  if (runDirectory.empty()) return;
  ::mkdir(runDirectory.c_str(), 0755);
  // Read once, before this run writes its own record over it.
  std::ifstream in(recordPath_);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  earlier_ = parseRecord(text.str());
}

bool NodeAccess::grant(int fd, const NodeGrant& grant, std::string* error) {
  Acl acl(::acl_get_fd(fd));
  if (!acl) {
    *error = std::strerror(errno);
    return false;
  }
  if (hasReadWrite(acl.get(), grant.uid)) return true;  // not ours to take away later
  if (!addReadWrite(acl, grant.uid) || ::acl_set_fd(fd, acl.get()) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  std::lock_guard lock(mutex_);
  made_.push_back(grant);
  writeRecordLocked();
  return true;
}

void NodeAccess::refresh(int fd, const NodeGrant& grant) {
  {
    std::lock_guard lock(mutex_);
    if (std::find(made_.begin(), made_.end(), grant) == made_.end()) return;
  }
  Acl acl(::acl_get_fd(fd));
  if (!acl || hasReadWrite(acl.get(), grant.uid)) return;
  if (addReadWrite(acl, grant.uid)) ::acl_set_fd(fd, acl.get());
}

void NodeAccess::revoke(int fd, const NodeGrant& grant) {
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(made_.begin(), made_.end(), grant);
    if (it == made_.end()) return;
    made_.erase(it);
  }
  if (fd >= 0) {
    Acl acl(::acl_get_fd(fd));
    if (acl && removeUser(acl, grant.uid)) ::acl_set_fd(fd, acl.get());
  } else {
    removeByPath(grant);
  }
  std::lock_guard lock(mutex_);
  writeRecordLocked();
}

void NodeAccess::captured(const NodeGrant& node) {
  std::lock_guard lock(mutex_);
  captured_.push_back({node.node, node.number, 0});
  writeRecordLocked();
}

void NodeAccess::released(const NodeGrant& node) {
  std::lock_guard lock(mutex_);
  auto it = std::find(captured_.begin(), captured_.end(), NodeGrant{node.node, node.number, 0});
  if (it == captured_.end()) return;
  captured_.erase(it);
  writeRecordLocked();
}

std::vector<NodeGrant> NodeAccess::recorded() const {
  std::lock_guard lock(mutex_);
  return earlier_;
}

void NodeAccess::adopt(const NodeGrant& grant) {
  std::lock_guard lock(mutex_);
  auto& list = grant.uid == 0 ? captured_ : made_;
  if (std::find(list.begin(), list.end(), grant) == list.end()) list.push_back(grant);
  writeRecordLocked();
}

std::vector<NodeGrant> NodeAccess::removeRecorded() {
  std::vector<NodeGrant> devices;
  std::vector<NodeGrant> earlier;
  {
    std::lock_guard lock(mutex_);
    earlier = std::move(earlier_);
    earlier_.clear();
  }
  for (const auto& grant : earlier) {
    {
      std::lock_guard lock(mutex_);
      const auto& ours = grant.uid == 0 ? captured_ : made_;
      if (std::find(ours.begin(), ours.end(), grant) != ours.end()) continue;  // adopted
    }
    if (grant.uid != 0) {
      removeByPath(grant);
    } else if (sameNode(grant)) {
      devices.push_back(grant);
    }
  }
  std::lock_guard lock(mutex_);
  writeRecordLocked();
  return devices;
}

std::vector<NodeGrant> NodeAccess::made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

void NodeAccess::writeRecordLocked() {
  if (recordPath_.empty()) return;
  if (made_.empty() && captured_.empty()) {
    ::unlink(recordPath_.c_str());
    return;
  }
  // A whole new record in place of the old, so that a crash leaves one or the other.
  std::string next = recordPath_ + ".new";
  int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::vector<NodeGrant> all = made_;
  all.insert(all.end(), captured_.begin(), captured_.end());
  std::string text = formatRecord(all);
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (written) ::rename(next.c_str(), recordPath_.c_str());
}

std::vector<uid_t> namedUsers(const std::string& path) {
  std::vector<uid_t> users;
  Acl acl(::acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!acl) return users;
  acl_entry_t e;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl.get(), which, &e) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(e, &tag) != 0 || tag != ACL_USER) continue;
    auto* qualifier = static_cast<uid_t*>(::acl_get_qualifier(e));
    if (qualifier) users.push_back(*qualifier);
    ::acl_free(qualifier);
  }
  return users;
}

std::string effectiveAccess(const std::string& path, uid_t uid) {
  Acl acl(::acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (!acl) return "";
  acl_entry_t entry = userEntry(acl.get(), uid);
  int perms = entry ? effective(acl.get(), entry) : 0;
  return std::string(perms & 4 ? "r" : "") + (perms & 2 ? "w" : "");
}

std::string formatRecord(const std::vector<NodeGrant>& grants) {
  std::string text;
  for (const auto& g : grants) {
    text += g.node + " " + std::to_string(major(g.number)) + ":" + std::to_string(minor(g.number)) +
            " " + std::to_string(g.uid) + "\n";
  }
  return text;
}

std::vector<NodeGrant> parseRecord(const std::string& text) {
  std::vector<NodeGrant> grants;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    char node[256];
    unsigned maj = 0, min = 0;
    unsigned long uid = 0;
    char rest = 0;
    if (std::sscanf(line.c_str(), "%255s %u:%u %lu %c", node, &maj, &min, &uid, &rest) != 4) {
      continue;
    }
    // Only nodes of the USB devices: the record names nothing else to change.
    std::string_view path(node);
    if (!path.starts_with("/dev/bus/usb/") || path.find("/..") != std::string_view::npos ||
        uid > 0xFFFFFFFEul) {
      continue;
    }
    grants.push_back({node, makedev(maj, min), static_cast<uid_t>(uid)});
  }
  return grants;
}

}  // namespace tavik::usb::host::usbfs
