#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Read and write on a device node for one user, the way logind gives seat devices to the active
// user: a POSIX ACL entry naming that uid, beside the node's owner and mode, which stay as they
// are. The entries made, and the nodes of the devices captured, are kept in a record file, so
// that a start after a crash removes the entries a killed daemon left on the nodes and gives its
// devices back to their drivers (the kernel does not rebind them when its descriptors close).

namespace tavik::usb::host::usbfs {

inline constexpr const char* kRunDirectory = "/run/tavik-usb-helper";

// One entry made: the node (its path and device number, so that a node that now belongs to
// another device is left alone) and the user it names; uid 0 records a captured device.
struct NodeGrant {
  std::string node;
  dev_t number = 0;
  uid_t uid = 0;
  // The device the node was when the line was made, as the host names it (its port, ids and
  // serial): a line of an earlier run's record is acted on only while the node is still that
  // device. Empty when unknown; such a line is never acted on.
  std::string device;
  // What the entry changed besides itself, put back when it goes: the mask as it was, entries of
  // the group class that the mask had limited (lowered to what they could do under it, so that
  // the wider mask gives nobody else more), and the user's own entry when it had one. Filled by
  // grant; empty when the node had no mask.
  std::string restore;
  // A grant is named by its node, number and user.
  bool operator==(const NodeGrant& other) const {
    return node == other.node && number == other.number && uid == other.uid;
  }
};

class NodeAccess {
 public:
  // The record lives in the directory (made 0755 when missing); an empty directory keeps none.
  explicit NodeAccess(std::string runDirectory);
  NodeAccess(const NodeAccess&) = delete;
  NodeAccess& operator=(const NodeAccess&) = delete;

  // Gives the user read and write on the node open as fd. False, with the reason, when the
  // entry cannot be set. An entry that the user already had with read and write (from udev's
  // uaccess, say) is not taken as ours and is left in place by revoke.
  bool grant(int fd, const NodeGrant& grant, std::string* error);
  // Puts the entry back when something (a udev rule on a "change" event) removed it or the
  // mask that makes it count; nothing for a grant that is not ours.
  void refresh(int fd, const NodeGrant& grant);
  // Removes an entry that grant made, through fd when it is valid, else by the node's path
  // (checked to be the same device). Nothing for a grant that is not ours.
  void revoke(int fd, const NodeGrant& grant);
  // The node of a device captured now, and its release.
  void captured(const NodeGrant& node);
  void released(const NodeGrant& node);
  // What the record of an earlier run held (entries and captured nodes) when this one was made.
  std::vector<NodeGrant> recorded() const;
  // An entry or captured node of that record that goes on in this run (a capture taken back
  // after a restart): ours from now on, as if this run had made it.
  void adopt(const NodeGrant& grant);
  // Removes every entry in the record of an earlier run that was not adopted, and the record
  // with them; the nodes it had captured, not adopted, that are still the same devices. Only
  // lines whose device is still there are acted on (stillThere says, from what the host shows
  // now); the others are left alone.
  std::vector<NodeGrant> removeRecorded(const std::function<bool(const NodeGrant&)>& stillThere);
  // The entries made and not yet removed.
  std::vector<NodeGrant> made() const;

 private:
  void writeRecordLocked();

  const std::string recordPath_;
  mutable std::mutex mutex_;
  std::vector<NodeGrant> made_;
  std::vector<NodeGrant> captured_;
  std::vector<NodeGrant> earlier_;  // the record of an earlier run, until removeRecorded
};

// For tests and tools: the uids with a named entry on the file, and the effective permissions
// (after the mask) of one of them as "rw", "r", "w" or "" when it has none.
std::vector<uid_t> namedUsers(const std::string& path);
std::string effectiveAccess(const std::string& path, uid_t uid);

// The node at the grant's path is still a character device of its number.
bool sameNode(const NodeGrant& grant);

// The record's lines ("<node> <major>:<minor> <uid> <device> <restore>", uid 0 for a capture,
// "-" for an empty field), and back; malformed lines, and any that names a file other than a USB
// device node, are skipped. A record that names one grant, or one captured node, twice is not
// this daemon's writing: none of it is taken, and why goes to refusal.
std::string formatRecord(const std::vector<NodeGrant>& grants);
std::vector<NodeGrant> parseRecord(const std::string& text, std::string* refusal = nullptr);

// Reads the record file: only a regular file of this process's user that nobody else may write,
// not a symlink; else nothing, and why goes to refusal. No file is no refusal.
std::vector<NodeGrant> readRecord(const std::string& path, std::string* refusal);

}  // namespace tavik::usb::host::usbfs
