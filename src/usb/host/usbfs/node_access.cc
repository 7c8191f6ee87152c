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
#include <optional>
#include <sstream>
#include <type_traits>

#include "core/log.h"
#include "os/own_file.h"
#include "os/unique_fd.h"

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

// An entry's permission bits: read 4, write 2, execute 1.
int bitsOf(acl_entry_t entry) {
  acl_permset_t set;
  if (::acl_get_permset(entry, &set) != 0) return 0;
  return (::acl_get_perm(set, ACL_READ) == 1 ? 4 : 0) |
         (::acl_get_perm(set, ACL_WRITE) == 1 ? 2 : 0) |
         (::acl_get_perm(set, ACL_EXECUTE) == 1 ? 1 : 0);
}

bool setBits(acl_entry_t entry, int bits) {
  acl_permset_t set;
  if (::acl_get_permset(entry, &set) != 0 || ::acl_clear_perms(set) != 0) return false;
  if ((bits & 4) && ::acl_add_perm(set, ACL_READ) != 0) return false;
  if ((bits & 2) && ::acl_add_perm(set, ACL_WRITE) != 0) return false;
  if ((bits & 1) && ::acl_add_perm(set, ACL_EXECUTE) != 0) return false;
  return ::acl_set_permset(entry, set) == 0;
}

acl_entry_t maskEntry(acl_t acl) {
  acl_entry_t e;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &e) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(e, &tag) == 0 && tag == ACL_MASK) return e;
  }
  return nullptr;
}

// The permissions of an entry of the group class, after the mask (when there is one).
int effective(acl_t acl, acl_entry_t entry) {
  int perms = bitsOf(entry) & 6;
  if (acl_entry_t mask = maskEntry(acl)) perms &= bitsOf(mask);
  return perms;
}

bool hasReadWrite(acl_t acl, uid_t uid) {
  acl_entry_t entry = userEntry(acl, uid);
  return entry && effective(acl, entry) == 6;
}

// The entry of a tag ('G' the owning group, 'g' a named group, 'u' a named user) and qualifier.
acl_entry_t entryOf(acl_t acl, char tag, unsigned long id) {
  acl_entry_t e;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &e) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t t;
    if (::acl_get_tag_type(e, &t) != 0) continue;
    if (tag == 'G' && t == ACL_GROUP_OBJ) return e;
    if ((tag == 'g' && t == ACL_GROUP) || (tag == 'u' && t == ACL_USER)) {
      auto* qualifier = static_cast<id_t*>(::acl_get_qualifier(e));
      bool same = qualifier && *qualifier == id;
      ::acl_free(qualifier);
      if (same) return e;
    }
  }
  return nullptr;
}

// What a grant's restore text says: the mask as it was, the entries the grant lowered with the
// bits they had, and the user's own entry as it was (none when it had none).
struct Restore {
  int mask = 0;
  struct Lowered {
    char tag;  // 'G', 'g' or 'u'
    unsigned long id;
    int bits;
  };
  std::vector<Lowered> lowered;
  int ownBits = -1;
};

// "m=4,g100=6,U=4": the mask first, then lowered entries, then the user's own ('U').
std::optional<Restore> parseRestore(std::string_view text) {
  Restore r;
  bool mask = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    std::string_view item = text.substr(at, end == std::string_view::npos ? text.npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (item.size() < 3 || item[item.size() - 2] != '=' || item.back() < '0' || item.back() > '7') {
      return std::nullopt;
    }
    int bits = item.back() - '0';
    char tag = item[0];
    std::string_view id = item.substr(1, item.size() - 3);
    if (tag == 'm' && id.empty() && !mask) {
      r.mask = bits;
      mask = true;
    } else if (tag == 'U' && id.empty() && r.ownBits < 0) {
      r.ownBits = bits;
    } else if (tag == 'G' && id.empty()) {
      r.lowered.push_back({tag, 0, bits});
    } else if ((tag == 'g' || tag == 'u') && !id.empty() && id.size() <= 10 &&
               id.find_first_not_of("0123456789") == std::string_view::npos) {
      r.lowered.push_back({tag, std::stoul(std::string(id)), bits});
    } else {
      return std::nullopt;
    }
  }
  if (!mask) return std::nullopt;
  return r;
}

// Sets the uid's entry to read and write, the mask widened to let it count. Where the node had a
// mask, every other entry of the group class is first lowered to what the old mask let it do, so
// that the wider mask gives nobody but the uid more than before (lowering an entry to what the
// mask lets it do takes nobody anything). restore (when given) gets what was changed, to be put
// back by putBack; without it (an entry put back after a udev rule took it) the lowering still
// happens, and the grant's own record keeps what goes back at its end.
bool addReadWrite(Acl& acl, uid_t uid, std::string* restore) {
  acl_t raw = acl.get();
  std::string changed;
  if (acl_entry_t mask = maskEntry(raw)) {
    int old = bitsOf(mask);
    // Each change as ",<who>=<bits>", formatted in one piece.
    char text[48];
    std::snprintf(text, sizeof text, "m=%d", old);
    changed += text;
    acl_entry_t e;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(raw, which, &e) == 1;
         which = ACL_NEXT_ENTRY) {
      acl_tag_t tag;
      if (::acl_get_tag_type(e, &tag) != 0) continue;
      if (tag != ACL_USER && tag != ACL_GROUP && tag != ACL_GROUP_OBJ) continue;
      int bits = bitsOf(e);
      char kind = 'G';
      id_t id = 0;
      if (tag != ACL_GROUP_OBJ) {
        auto* qualifier = static_cast<id_t*>(::acl_get_qualifier(e));
        if (!qualifier) return false;
        id = *qualifier;
        ::acl_free(qualifier);
        if (tag == ACL_USER && id == uid) {
          std::snprintf(text, sizeof text, ",U=%d", bits);
          changed += text;
          continue;
        }
        kind = tag == ACL_USER ? 'u' : 'g';
      }
      if ((bits & ~old) == 0) continue;
      if (!setBits(e, bits & old)) return false;
      if (kind == 'G') {
        std::snprintf(text, sizeof text, ",G=%d", bits);
      } else {
        std::snprintf(text, sizeof text, ",%c%u=%d", kind, static_cast<unsigned>(id), bits);
      }
      changed += text;
    }
  }
  acl_entry_t entry = userEntry(raw, uid);
  if (!entry) {
    if (::acl_create_entry(&raw, &entry) != 0) return false;
    acl.release();
    acl.reset(raw);
    if (::acl_set_tag_type(entry, ACL_USER) != 0 || ::acl_set_qualifier(entry, &uid) != 0) {
      return false;
    }
  }
  if (!setBits(entry, 6)) return false;
  raw = acl.get();
  if (::acl_calc_mask(&raw) != 0) return false;
  acl.release();
  acl.reset(raw);
  if (restore) *restore = std::move(changed);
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

// Undoes a grant: the user's entry goes (or gets back the bits it had), the entries it lowered get
// theirs back where nothing else changed them meanwhile, and the mask is what it was.
bool putBack(Acl& acl, const NodeGrant& grant) {
  auto restore = parseRestore(grant.restore);
  if (!restore) return removeUser(acl, grant.uid);
  acl_entry_t own = userEntry(acl.get(), grant.uid);
  if (!own) return false;
  if (restore->ownBits >= 0) {
    if (!setBits(own, restore->ownBits)) return false;
  } else if (::acl_delete_entry(acl.get(), own) != 0) {
    return false;
  }
  for (const auto& l : restore->lowered) {
    acl_entry_t e = entryOf(acl.get(), l.tag, l.id);
    if (e && bitsOf(e) == (l.bits & restore->mask) && !setBits(e, l.bits)) return false;
  }
  acl_entry_t mask = maskEntry(acl.get());
  if (!mask) {
    acl_t raw = acl.get();
    if (::acl_calc_mask(&raw) != 0) return false;
    acl.release();
    acl.reset(raw);
    mask = maskEntry(acl.get());
  }
  if (!mask || !setBits(mask, restore->mask)) return false;
  // With no named entry left, a mask that limits nothing goes (the mask recorded may be one that
  // another user's grant had widened): the node is back to its plain mode.
  bool named = false;
  acl_entry_t e;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl.get(), which, &e) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(e, &tag) == 0 && (tag == ACL_USER || tag == ACL_GROUP)) named = true;
  }
  acl_entry_t group = entryOf(acl.get(), 'G', 0);
  if (!named && group && (bitsOf(group) & ~restore->mask) == 0) {
    return ::acl_delete_entry(acl.get(), mask) == 0;
  }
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
  if (acl && putBack(acl, grant)) ::acl_set_file(grant.node.c_str(), ACL_TYPE_ACCESS, acl.get());
}

}  // namespace

NodeAccess::NodeAccess(std::string runDirectory)
    : recordPath_(runDirectory.empty() ? std::string() : runDirectory + "/node-acl") {
  if (runDirectory.empty()) return;
  ::mkdir(runDirectory.c_str(), 0755);
  // Read once, before this run writes its own record over it.
  std::string refusal;
  earlier_ = readRecord(recordPath_, &refusal);
  if (!refusal.empty()) {
    logLine("usb: the record %@ cannot be taken (%@); nothing in it is undone", recordPath_,
            refusal);
  }
}

bool NodeAccess::grant(int fd, const NodeGrant& grant, std::string* error) {
  Acl acl(::acl_get_fd(fd));
  if (!acl) {
    *error = std::strerror(errno);
    return false;
  }
  if (hasReadWrite(acl.get(), grant.uid)) return true;  // not ours to take away later
  NodeGrant made = grant;
  if (!addReadWrite(acl, grant.uid, &made.restore) || ::acl_set_fd(fd, acl.get()) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  std::lock_guard lock(mutex_);
  made_.push_back(std::move(made));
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
  if (addReadWrite(acl, grant.uid, nullptr)) ::acl_set_fd(fd, acl.get());
}

void NodeAccess::revoke(int fd, const NodeGrant& grant) {
  NodeGrant made;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find(made_.begin(), made_.end(), grant);
    if (it == made_.end()) return;
    made = std::move(*it);
    made_.erase(it);
  }
  if (fd >= 0) {
    Acl acl(::acl_get_fd(fd));
    if (acl && putBack(acl, made)) ::acl_set_fd(fd, acl.get());
  } else {
    removeByPath(made);
  }
  std::lock_guard lock(mutex_);
  writeRecordLocked();
}

void NodeAccess::captured(const NodeGrant& node) {
  std::lock_guard lock(mutex_);
  NodeGrant captured = node;
  captured.uid = 0;
  captured.restore.clear();
  captured_.push_back(std::move(captured));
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

std::vector<NodeGrant> NodeAccess::removeRecorded(
    const std::function<bool(const NodeGrant&)>& stillThere) {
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
    if (!sameNode(grant) || !stillThere(grant)) continue;  // another device's node by now
    if (grant.uid != 0) {
      removeByPath(grant);
    } else {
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
  auto field = [](const std::string& value) { return value.empty() ? std::string("-") : value; };
  for (const auto& g : grants) {
    text += g.node + " " + std::to_string(major(g.number)) + ":" + std::to_string(minor(g.number)) +
            " " + std::to_string(g.uid) + " " + field(g.device) + " " + field(g.restore) + "\n";
  }
  return text;
}

std::vector<NodeGrant> parseRecord(const std::string& text, std::string* refusal) {
  std::vector<NodeGrant> grants;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    char node[256], device[256] = "-", restore[256] = "-";
    unsigned maj = 0, min = 0;
    unsigned long uid = 0;
    char rest = 0;
    int fields = std::sscanf(line.c_str(), "%255s %u:%u %lu %255s %255s %c", node, &maj, &min, &uid,
                             device, restore, &rest);
    // Three fields: a line of an earlier version, which named no device.
    if (fields != 4 && fields != 6) continue;
    // Only nodes of the USB devices: the record names nothing else to change.
    std::string_view path(node);
    if (!path.starts_with("/dev/bus/usb/") || path.find("/..") != std::string_view::npos ||
        uid > 0xFFFFFFFEul) {
      continue;
    }
    NodeGrant grant{node, makedev(maj, min), static_cast<uid_t>(uid)};
    if (std::string_view(device) != "-") grant.device = device;
    if (std::string_view(restore) != "-") {
      if (!parseRestore(restore)) continue;
      grant.restore = restore;
    }
    // One grant per node and user, one capture per node: a second is nobody's writing.
    auto twice = std::find_if(grants.begin(), grants.end(), [&](const NodeGrant& g) {
      return g.node == grant.node && g.uid == grant.uid;
    });
    if (twice != grants.end()) {
      if (refusal) {
        *refusal = "it names " + grant.node +
                   (uid == 0 ? std::string() : " for uid " + std::to_string(uid)) + " twice";
      }
      return {};
    }
    grants.push_back(std::move(grant));
  }
  return grants;
}

std::vector<NodeGrant> readRecord(const std::string& path, std::string* refusal) {
  // Only a record this daemon's user wrote, which nobody else could have changed, is believed.
  constexpr size_t kMaxRecordBytes = 1 << 20;
  std::optional<std::string> text = os::readOwnFile(path, kMaxRecordBytes, refusal);
  if (!text) return {};
  return parseRecord(*text, refusal);
}

}  // namespace tavik::usb::host::usbfs
