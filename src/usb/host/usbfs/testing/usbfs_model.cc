/*
 * Builds device records in a umockdev testbed and answers the ioctls sent to their nodes. Plugging
 * turns a device description into testbed text, attaches a handler whose user data is the Node,
 * and waits until that handler replies before it sends events. Each ioctl then goes through
 * onIoctl to State::answer, which changes claims, drivers and counters and mirrors driver changes
 * as sysfs links. One mutex in State guards the nodes, and closing a descriptor drops whatever
 * that client claimed. Unplugged nodes stay allocated until the model is destroyed, because
 * handlers and late bind threads hold raw pointers to them.
 */
#include "usb/host/usbfs/testing/usbfs_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace tavik::usb::host::usbfs {

ModelDevice hidDevice(const std::string& sysname, std::optional<std::string> serial) {
  ModelDevice d;
  d.sysname = sysname;
  d.vendorId = 0x046d;
  d.productId = 0xc52b;
  d.serial = std::move(serial);
  // The fields are number, class, subclass, protocol, host driver and endpoints, so the first
  // entry is interface 0, class 3/1/1, bound to usbhid, with interrupt endpoint 0x81.
  d.interfaces = {{0, 3, 1, 1, "usbhid", {{0x81, 3}}}, {1, 3, 1, 2, "usbhid", {{0x82, 3}}}};
  return d;
}

ModelDevice stillImageCamera(const std::string& sysname, ModelResponder responder,
                             size_t bulkInBytes) {
  ModelDevice d;
  d.sysname = sysname;
  d.vendorId = 0x04a9;
  d.productId = 0x3218;
  d.serial = "CAM0001";
  // The empty host driver leaves the interface unbound from the start: a plain claim succeeds at
  // once, and a reconnect returns 0 instead of 1.
  d.interfaces = {{0, 6, 1, 1, "", {{0x81, 2}, {0x02, 2}, {0x83, 3}}}};
  d.responder = responder;
  d.bulkInBytes = bulkInBytes;
  return d;
}

ModelDevice hub(const std::string& sysname) {
  ModelDevice d;
  d.sysname = sysname;
  d.vendorId = 0x05e3;
  d.productId = 0x0608;
  d.deviceClass = 9;
  d.interfaces = {{0, 9, 0, 0, "hub", {{0x81, 3}}}};
  return d;
}

namespace {

using Client = const void*;

// A claim sets claimant and driver together, the driver becoming "usbfs". The plain claim request
// relies on this: it looks only at the driver to see that another client holds the interface.
struct InterfaceState {
  ModelInterface described;  // as the test described it
  std::string syspath;       // as the process sees it
  std::string driver;
  Client claimant = nullptr;
};

// Lives behind a unique_ptr, so its address stays the same when ownership moves from the attached
// map to the gone list; the ioctl handler keeps that address as its user data.
struct Node {
  ModelDevice described;  // as the test described it
  int bus = 1;
  int devnum = 0;
  std::string syspath;  // "/sys/devices/..."
  std::string node;     // "/dev/bus/usb/BBB/DDD"
  std::string parent;   // the sysname of its hub
  unsigned port = 0;    // its port on that hub
  bool gone = false;
  bool configured = true;
  bool interfacesInTestbed = true;  // false for those made by a configuration set later
  std::vector<InterfaceState> interfaces;
  // Keyed by port number and kept on the hub, not on the device behind the port, so a claim
  // outlasts an unplug and applies to whatever is plugged there next.
  std::map<unsigned, Client> portClaims;  // of this node as a hub
  // One count shared by all bulk IN endpoints of the device.
  size_t bulkLeft = 0;
  UsbfsModel::Counters counters;
  UMockdevIoctlBase* handler = nullptr;
  UsbfsModel::State* model = nullptr;
};

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Two digits and the terminating null.
  char b[3];
  for (uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02X", v);  // umockdev reads upper-case hex only
    out += b;
  }
  return out;
}

// Returns the 18-byte device descriptor followed by one configuration with its interfaces and
// endpoints. Two-byte values go low byte first: vendor 0x046d becomes 6D 04.
std::vector<uint8_t> descriptors(const ModelDevice& d) {
  std::vector<uint8_t> bytes = {18,
                                1,
                                0x00,
                                0x02,
                                d.deviceClass,
                                0,
                                0,
                                64,
                                static_cast<uint8_t>(d.vendorId & 0xFF),
                                static_cast<uint8_t>(d.vendorId >> 8),
                                static_cast<uint8_t>(d.productId & 0xFF),
                                static_cast<uint8_t>(d.productId >> 8),
                                0,
                                1,
                                1,
                                2,
                                3,
                                1};
  auto append = [&bytes](std::initializer_list<uint8_t> more) {
    for (uint8_t b : more) bytes.push_back(b);
  };
  // The configuration's total length is known only once everything is appended, so bytes 2 and 3
  // start as zero and are patched at the end. For hidDevice it is 9 + 2 * (9 + 7) = 41, written as
  // 29 00 in hex.
  size_t config = bytes.size();
  append({9, 2, 0, 0, static_cast<uint8_t>(d.interfaces.size()), 1, 0, 0x80, 50});
  for (const auto& i : d.interfaces) {
    append({9, 4, i.number, 0, static_cast<uint8_t>(i.endpoints.size()), i.interfaceClass,
            i.subclass, i.protocol, 0});
    for (const auto& e : i.endpoints) {
      // 512 for bulk is written as 00 02, and 8 for the other types as 08 00.
      uint16_t packet = e.type == 2 ? 512 : 8;
      append({7, 5, e.address, e.type, static_cast<uint8_t>(packet & 0xFF),
              static_cast<uint8_t>(packet >> 8), 10});
    }
  }
  size_t total = bytes.size() - config;
  bytes[config + 2] = static_cast<uint8_t>(total & 0xFF);
  bytes[config + 3] = static_cast<uint8_t>(total >> 8);
  return bytes;
}

// The memory an ioctl argument points to, resolved into this process.
UMockdevIoctlData* resolve(UMockdevIoctlData* data, size_t offset, size_t length) {
  return umockdev_ioctl_data_resolve(data, offset, length, nullptr);
}

}  // namespace

// The member functions that touch nodes expect the caller to hold the mutex and do not take it
// themselves; since it is not recursive, locking inside them would deadlock.
struct UsbfsModel::State {
  UMockdevTestbed* testbed = nullptr;
  std::string root;
  mutable std::mutex mutex;
  std::map<std::string, std::unique_ptr<Node>> nodes;  // attached, by sysname
  std::vector<std::unique_ptr<Node>> gone;             // unplugged, still answering ENODEV
  int nextDevnum = 2;
  std::vector<std::thread> binds;  // late generic binds, joined by the model's destructor

  // Maps a path as the mocked process sees it to the file under the testbed's root directory.
  std::string real(const std::string& path) const { return root + path; }

  Node* findLocked(const std::string& sysname) const {
    auto it = nodes.find(sysname);
    return it == nodes.end() ? nullptr : it->second.get();
  }

  // Changes the recorded driver and the sysfs link together. The old link is removed first because
  // symlink fails on an existing name; an empty driver just leaves the link away. Only host
  // drivers count as binds, not "usbfs".
  void setDriver(Node& n, InterfaceState& i, const std::string& driver) {
    i.driver = driver;
    if (!driver.empty() && driver != "usbfs") n.counters.hostDriverBinds++;
    std::string link = real(i.syspath) + "/driver";
    ::unlink(link.c_str());
    if (!driver.empty()) {
      std::string target = "../../../../../bus/usb/drivers/" + driver;
      if (::symlink(target.c_str(), link.c_str()) != 0) std::perror("model: driver link");
    }
  }

  // False when the hub is not attached, and for the root hub, whose parent name is empty and
  // matches no node.
  bool portClaimedLocked(const Node& n) const {
    auto* hub = findLocked(n.parent);
    return hub && hub->portClaims.contains(n.port);
  }

  // Matches the interface number from the description, not the position in the vector; null when
  // the device has no such interface.
  InterfaceState* interfaceOf(Node& n, unsigned number) {
    for (auto& i : n.interfaces) {
      if (i.described.number == number) return &i;
    }
    return nullptr;
  }

  // One usbfs request on a node: the value and errno the caller sees.
  std::pair<long, int> answer(Node& n, Client client, unsigned long request,
                              UMockdevIoctlData* arg) {
    // Comes before everything else, so a descriptor still open after an unplug gets ENODEV for any
    // request.
    if (n.gone) return {-1, ENODEV};
    switch (request) {
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE: {
        auto* data = resolve(arg, 0, sizeof(unsigned));
        auto* i = interfaceOf(n, *reinterpret_cast<unsigned*>(data->data));
        if (!i) return {-1, EINVAL};
        if (request == USBDEVFS_RELEASEINTERFACE) {
          // Only the client that holds the claim can release it. The interface is then left
          // without a driver: the host driver returns only through a reconnect or a reset.
          if (i->claimant != client) return {-1, EINVAL};
          i->claimant = nullptr;
          setDriver(n, *i, "");
          return {0, 0};
        }
        // Must precede the busy check: the client's own claim has set the driver to "usbfs", which
        // would otherwise turn a repeated claim into EBUSY.
        if (i->claimant == client) return {0, 0};
        // Covers a bound host driver as well as another client's claim, which shows as "usbfs".
        if (!i->driver.empty()) return {-1, EBUSY};
        i->claimant = client;
        setDriver(n, *i, "usbfs");
        return {0, 0};
      }
      case USBDEVFS_DISCONNECT_CLAIM: {
        auto* data = resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
        auto* claim = reinterpret_cast<usbdevfs_disconnect_claim*>(data->data);
        auto* i = interfaceOf(n, claim->interface);
        if (!i) return {-1, EINVAL};
        bool except = claim->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER;
        // With the flag and the name "usbfs", an interface that is already claimed is refused,
        // even to its own claimant, while one bound to usbhid is taken over. Without the flag the
        // claim replaces whatever is there.
        if (except && i->driver == claim->driver) return {-1, EBUSY};
        i->claimant = client;
        setDriver(n, *i, "usbfs");
        return {0, 0};
      }
      case USBDEVFS_IOCTL: {
        auto* data = resolve(arg, 0, sizeof(usbdevfs_ioctl));
        auto* command = reinterpret_cast<usbdevfs_ioctl*>(data->data);
        // Reconnecting a driver is the one nested command that is modelled.
        if (command->ioctl_code != static_cast<int>(USBDEVFS_CONNECT)) return {-1, ENOTTY};
        auto* i = interfaceOf(n, static_cast<unsigned>(command->ifno));
        if (!i) return {-1, EINVAL};
        if (!i->driver.empty()) return {-1, EBUSY};
        // Counted before the port check, so a reconnect on a claimed port raises connects but not
        // hostDriverBinds.
        n.counters.connects++;
        // Drivers do not probe a device whose port is claimed.
        if (portClaimedLocked(n) || i->described.hostDriver.empty()) return {0, 0};
        setDriver(n, *i, i->described.hostDriver);
        // 1 tells the caller that a driver was bound; the return above gives 0 when none was.
        return {1, 0};
      }
      case USBDEVFS_CLAIM_PORT:
      case USBDEVFS_RELEASE_PORT: {
        auto* data = resolve(arg, 0, sizeof(unsigned));
        unsigned port = *reinterpret_cast<unsigned*>(data->data);
        auto it = n.portClaims.find(port);
        if (request == USBDEVFS_CLAIM_PORT) {
          // A second claim is refused even to the client that holds the port.
          if (it != n.portClaims.end()) return {-1, EBUSY};
          n.portClaims[port] = client;
          return {0, 0};
        }
        // plug() depends on this EINVAL for a release without a claim: it is how it recognises
        // that the handler, and not umockdev itself, is answering.
        if (it == n.portClaims.end() || it->second != client) return {-1, EINVAL};
        n.portClaims.erase(it);
        return {0, 0};
      }
      case USBDEVFS_CONTROL: {
        auto* data = resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
        auto* transfer = reinterpret_cast<usbdevfs_ctrltransfer*>(data->data);
        if (transfer->bRequestType != 0xA1 || transfer->bRequest != 0x67) return {-1, EPIPE};
        // Counts each status request, including those that then stall or time out.
        n.counters.statusRequests++;
        bool answers =
            n.described.responder == ModelResponder::kAnswer ||
            (n.described.responder == ModelResponder::kSilentUntilDrained && n.bulkLeft == 0);
        if (n.described.responder == ModelResponder::kNone) return {-1, EPIPE};
        // The timeout is reported at once, without waiting for the caller's timeout to pass.
        if (!answers) return {-1, ETIMEDOUT};
        if (transfer->wLength < 4) return {-1, EOVERFLOW};
        // The transfer's data member is itself a pointer, so it needs a second resolve, relative
        // to the structure and as long as wLength.
        auto* buffer = resolve(data, offsetof(usbdevfs_ctrltransfer, data), transfer->wLength);
        // Two little-endian 16-bit values: the length 4, then the status 0x2001 as 01 20.
        const uint8_t status[4] = {4, 0, 0x01, 0x20};
        std::memcpy(buffer->data, status, 4);
        return {4, 0};
      }
      case USBDEVFS_BULK: {
        auto* data = resolve(arg, 0, sizeof(usbdevfs_bulktransfer));
        auto* transfer = reinterpret_cast<usbdevfs_bulktransfer*>(data->data);
        // OUT transfers report their full length as written and leave the counters and bulkLeft
        // alone.
        if (!(transfer->ep & 0x80)) return {static_cast<long>(transfer->len), 0};
        n.counters.bulkReads++;
        if (n.bulkLeft == 0) return {-1, ETIMEDOUT};
        // Only the amount is modelled; the caller's buffer is not filled. With 1000 bytes waiting,
        // reads of 512 return 512, then 488, then time out.
        size_t moved = std::min<size_t>(transfer->len, n.bulkLeft);
        n.bulkLeft -= moved;
        n.counters.bytesRead += moved;
        return {static_cast<long>(moved), 0};
      }
      case USBDEVFS_CLEAR_HALT:
        n.counters.clearHalts++;
        return {0, 0};
      case USBDEVFS_SETCONFIGURATION:
        // An already configured device is left as it is, so its claims survive and no driver binds
        // again. The requested value is not looked at.
        if (!n.configured) configure(n);
        return {0, 0};
      case USBDEVFS_RESET:
        // Claims are dropped and the host drivers probe again, unless the port is claimed.
        for (auto& i : n.interfaces) {
          // Clearing the claim empties the driver, which lets the next condition bind the host
          // driver in the same pass. An interface still held by its host driver passes both tests
          // untouched, and port claims are kept.
          if (i.driver == "usbfs") {
            i.claimant = nullptr;
            setDriver(n, i, "");
          }
          if (i.driver.empty() && !portClaimedLocked(n)) setDriver(n, i, i.described.hostDriver);
        }
        return {0, 0};
      default:
        return {-1, ENOTTY};
    }
  }

  // The interfaces come up, with their host drivers unless the port is claimed.
  void configure(Node& n) {
    n.configured = true;
    // The interface directories are created here because plug() leaves them out of the testbed
    // text when the device comes up unconfigured.
    writeFile(real(n.syspath) + "/bConfigurationValue", "1");
    for (auto& i : n.interfaces) {
      std::string dir = real(i.syspath);
      ::mkdir(dir.c_str(), 0755);
      const std::pair<const char*, uint8_t> attributes[] = {
          {"bInterfaceNumber", i.described.number},
          {"bAlternateSetting", 0},
          {"bInterfaceClass", i.described.interfaceClass},
          {"bInterfaceSubClass", i.described.subclass},
          {"bInterfaceProtocol", i.described.protocol}};
      for (const auto& [name, value] : attributes) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x", value);
        writeFile(dir + "/" + name, hex);
      }
      setDriver(n, i, portClaimedLocked(n) ? "" : i.described.hostDriver);
    }
  }

  static void writeFile(const std::string& path, const std::string& text) {
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      std::fputs((text + "\n").c_str(), f);
      std::fclose(f);
    }
  }

  // A descriptor of the node was closed: its claims go with it.
  void vanished(Node& n, Client client) {
    for (auto& i : n.interfaces) {
      if (i.claimant == client) {
        i.claimant = nullptr;
        // After an unplug the interface's sysfs directory is gone, so only the claim is cleared.
        if (!n.gone) setDriver(n, i, "");
      }
    }
    // Removes every port this client held on the node as a hub; the devices behind those ports
    // keep their present state.
    std::erase_if(n.portClaims, [&](const auto& claim) { return claim.second == client; });
  }
};

namespace {

// Computes the answer under the lock and completes the request after releasing it. TRUE tells
// umockdev that the request has been handled.
gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  auto* node = static_cast<Node*>(data);
  auto& model = *node->model;
  std::pair<long, int> result;
  {
    std::lock_guard lock(model.mutex);
    result = model.answer(*node, client, umockdev_ioctl_client_get_request(client),
                          umockdev_ioctl_client_get_arg(client));
  }
  umockdev_ioctl_client_complete(client, result.first, result.second);
  return TRUE;
}

// The client pointer is the identity stored in claims, so they have to go once it vanishes; a
// later client could get the same address.
void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  auto* node = static_cast<Node*>(data);
  std::lock_guard lock(node->model->mutex);
  node->model->vanished(*node, client);
}

}  // namespace

// Returns once two counts 100 ms apart agree: counts of 12, 10, 10 give 10 after two sleeps. The
// descriptor that opendir itself uses is part of each count. There is no time limit, so a process
// that keeps opening descriptors keeps this waiting.
int settledDescriptorCount() {
  auto count = [] {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
      ::closedir(d);
    }
    return n;
  };
  int last = -1;
  for (int n = count(); n != last; n = count()) {
    last = n;
    ::usleep(100000);
  }
  return last;
}

// The pipe carries no data; its end of file is the ready signal. The constructor returns once the
// child has made its descriptors and changed user, or has exited.
DescriptorHog::DescriptorHog(int descriptors) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only calls that are safe after a fork of a threaded process.
    rlimit limit{static_cast<rlim_t>(descriptors + 64), static_cast<rlim_t>(descriptors + 64)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    int null = ::open("/dev/null", O_RDONLY);
    for (int n = 0; n < descriptors && null >= 0; ++n) {
      if (::dup(null) < 0) break;
    }
    // The group goes first, since after setuid the process no longer has the right to change it.
    // Both come after setrlimit, which may need privilege to raise the hard limit.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    ::close(ready[0]);
    ::close(ready[1]);  // ready: the parent's read ends
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte;
  // Ends with 0 at end of file, which needs all write ends closed; that is why the parent closes
  // its own first. A read interrupted by a signal is repeated.
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
}

DescriptorHog::~DescriptorHog() {
  // Without this guard a pid of -1 would make kill signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// The testbed and its root path must be set before plug() uses them. The root hub goes in first so
// that later devices find it as their parent.
UsbfsModel::UsbfsModel() : state_(std::make_unique<State>()) {
  state_->testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(state_->testbed);
  state_->root = root;
  g_free(root);
  ModelDevice rootHub;
  rootHub.sysname = "usb1";
  rootHub.vendorId = 0x1d6b;
  rootHub.productId = 0x0002;
  rootHub.interfaces = {{0, 9, 0, 0, "hub", {{0x81, 3}}}};
  plug(rootHub);
}

UsbfsModel::~UsbfsModel() {
  // The bind threads use the testbed and the nodes, so they are joined before either is released.
  // A thread sleeps its whole delay, so destruction can take that long.
  for (auto& t : state_->binds) t.join();
  // The testbed goes first, so that no request arrives for a node that is freed.
  g_object_unref(state_->testbed);
  for (auto* list : {&state_->nodes}) {
    for (auto& [name, node] : *list) {
      if (node->handler) g_object_unref(node->handler);
    }
  }
  for (auto& node : state_->gone) {
    if (node->handler) g_object_unref(node->handler);
  }
}

// Works out the device's place in the tree, describes it to the testbed, attaches the ioctl
// handler, waits for it to answer, and only then registers the node and sends events. Returns an
// empty string when the testbed rejects the description.
std::string UsbfsModel::plug(const ModelDevice& device) {
  auto node = std::make_unique<Node>();
  node->described = device;
  node->model = state_.get();
  node->bulkLeft = device.bulkInBytes;
  std::string parentPath = "/sys/devices/pci0000:00/0000:00:14.0";
  bool rootHub = device.sysname.starts_with("usb");
  {
    std::lock_guard lock(state_->mutex);
    if (rootHub) {
      node->devnum = 1;
    } else {
      // Device numbers only go up, so a replugged device gets a new node path, as it would from
      // the kernel.
      node->devnum = state_->nextDevnum++;
      auto dot = device.sysname.find_last_of('.');
      auto dash = device.sysname.find('-');
      // Everything before the last hop names the hub: "1-3.2" is port 2 of "1-3", while "1-4" has
      // no dot and is port 4 of "usb1".
      node->parent = dot == std::string::npos ? "usb" + device.sysname.substr(0, dash)
                                              : device.sysname.substr(0, dot);
      size_t from = (dot == std::string::npos ? dash : dot) + 1;
      node->port = static_cast<unsigned>(std::stoul(device.sysname.substr(from)));
      auto* parent = state_->findLocked(node->parent);
      if (parent) parentPath = parent->syspath;
      // A claim on the hub's port, perhaps left from before an unplug, makes the device come up
      // unconfigured.
      node->configured = !(parent && parent->portClaims.contains(node->port));
      node->interfacesInTestbed = node->configured;
    }
  }
  node->syspath = parentPath + "/" + device.sysname;
  char path[64];
  std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", node->bus, node->devnum);
  node->node = path;

  char ids[64];
  // The testbed format takes paths without the /sys prefix, and below node names without /dev/:
  // "/dev/bus/usb/001/002" becomes "bus/usb/001/002". The node's content is the descriptors in
  // hex.
  std::string text = "P: " + node->syspath.substr(4) + "\n";
  text += "N: " + node->node.substr(5) + "=" + hex(descriptors(device)) + "\n";
  text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + node->node + "\n";
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\n", device.vendorId,
                device.productId);
  text += ids;
  // The minor number is one less than the device number, so device 2 on bus 1 is 189:1.
  text += "A: busnum=" + std::to_string(node->bus) + "\nA: devnum=" + std::to_string(node->devnum) +
          "\nA: dev=189:" + std::to_string(node->devnum - 1) + "\n";
  if (device.serial) text += "A: serial=" + *device.serial + "\n";
  // With a delay the link is left out here, and the bind thread below creates it.
  if (device.genericBindAfter.count() == 0) {
    text += "L: driver=../../../../bus/usb/drivers/usb\n";  // the kernel's generic driver
  }
  std::snprintf(ids, sizeof ids, "A: bDeviceClass=%02x\n", device.deviceClass);
  text += ids;
  text += std::string("A: bConfigurationValue=") + (node->configured ? "1" : "") +
          "\nA: bNumInterfaces= " + std::to_string(device.interfaces.size()) + "\n";
  for (const auto& i : device.interfaces) {
    InterfaceState state;
    state.described = i;
    state.syspath = node->syspath + "/" + device.sysname + ":1." + std::to_string(i.number);
    // Set directly instead of through setDriver, because the testbed creates the link from the
    // text below; the bind therefore has to be counted by hand.
    state.driver = node->configured ? i.hostDriver : "";
    if (!state.driver.empty()) node->counters.hostDriverBinds++;
    char attributes[256];
    std::snprintf(attributes, sizeof attributes,
                  "\nP: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=%02x\n"
                  "A: bAlternateSetting=00\nA: bInterfaceClass=%02x\nA: bInterfaceSubClass=%02x\n"
                  "A: bInterfaceProtocol=%02x\n",
                  state.syspath.substr(4).c_str(), i.number, i.interfaceClass, i.subclass,
                  i.protocol);
    // An unconfigured device keeps its interfaces in the node only, for configure() to bring up
    // later. The blank line at the start of attributes separates the records.
    if (node->configured) {
      text += attributes;
      if (!i.hostDriver.empty()) {
        text += "L: driver=../../../../../bus/usb/drivers/" + i.hostDriver + "\n";
      }
    }
    node->interfaces.push_back(std::move(state));
  }
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(state_->testbed, text.c_str(), &error)) {
    std::fprintf(stderr, "model: %s\n%s\n", error->message, text.c_str());
    g_error_free(error);
    return "";
  }
  node->handler = umockdev_ioctl_base_new();
  g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(onIoctl), node.get());
  g_signal_connect(node->handler, "client-vanished", G_CALLBACK(onVanished), node.get());
  if (!umockdev_testbed_attach_ioctl(state_->testbed, node->node.c_str(), node->handler, &error)) {
    std::fprintf(stderr, "model: %s\n", error->message);
    g_error_free(error);
  }
  // umockdev starts listening for the node a moment after the attach; an open before that is
  // not answered by the handler. The events go out once it is: a port release without a claim
  // is refused by the handler (EINVAL) and unknown to umockdev itself (ENOTTY).
  for (int tries = 0; tries < 1000; ++tries) {
    int fd = ::open(node->node.c_str(), O_RDWR | O_CLOEXEC);
    unsigned port = 0;
    bool answered = fd >= 0 && ::ioctl(fd, USBDEVFS_RELEASE_PORT, &port) != 0 && errno == EINVAL;
    if (fd >= 0) ::close(fd);
    if (answered) break;
    ::usleep(1000);
  }
  Node* added = node.get();
  std::string result = node->node;
  {
    std::lock_guard lock(state_->mutex);
    // Registered before the events go out, so that whoever reacts to them finds the device in the
    // model.
    state_->nodes[device.sysname] = std::move(node);
  }
  if (!rootHub) {
    umockdev_testbed_uevent(state_->testbed, added->syspath.c_str(), "add");
    for (const auto& i : added->interfaces) {
      if (added->interfacesInTestbed) {
        umockdev_testbed_uevent(state_->testbed, i.syspath.c_str(), "add");
      }
    }
  }
  if (device.genericBindAfter.count() > 0) {
    // Capturing the raw node pointer works because unplugged nodes are kept and the destructor
    // joins this thread first.
    state_->binds.emplace_back([state = state_.get(), added, after = device.genericBindAfter] {
      std::this_thread::sleep_for(after);
      std::lock_guard lock(state->mutex);
      // The device may have been unplugged during the sleep; its sysfs directory must then not be
      // touched.
      if (added->gone) return;
      std::string dir = state->real(added->syspath);
      if (::symlink("../../../../bus/usb/drivers/usb", (dir + "/driver").c_str()) != 0) {
        std::perror("model: generic driver link");
      }
      // The late probe on a claimed port undoes the configuration in sysfs and in the node alike,
      // so a client has to set it again after the bind event.
      if (added->configured && state->portClaimedLocked(*added)) {
        added->configured = false;
        State::writeFile(dir + "/bConfigurationValue", "");
        for (auto& i : added->interfaces) {
          std::filesystem::remove_all(state->real(i.syspath));
          i.driver.clear();
          i.claimant = nullptr;
        }
      }
      // Sent last, so that a listener finds the driver link and the configuration in their final
      // state.
      umockdev_testbed_uevent(state->testbed, added->syspath.c_str(), "bind");
    });
  }
  return result;
}

// The node is marked gone and taken out of the map first, so requests already fail with ENODEV
// when the remove events arrive. The lock is free while events are sent and files removed, and the
// node then moves to the gone list. An unknown name does nothing.
void UsbfsModel::unplug(const std::string& sysname) {
  std::unique_ptr<Node> node;
  {
    std::lock_guard lock(state_->mutex);
    auto it = state_->nodes.find(sysname);
    if (it == state_->nodes.end()) return;
    node = std::move(it->second);
    state_->nodes.erase(it);
    node->gone = true;
  }
  for (const auto& i : node->interfaces) {
    if (node->interfacesInTestbed)
      umockdev_testbed_uevent(state_->testbed, i.syspath.c_str(), "remove");
  }
  umockdev_testbed_uevent(state_->testbed, node->syspath.c_str(), "remove");
  umockdev_testbed_remove_device(state_->testbed, node->syspath.c_str());
  // umockdev leaves the bus links behind, which a replug on the same port would collide with.
  const std::string bus = state_->real("/sys/bus/usb/devices/");
  ::unlink((bus + sysname).c_str());
  // The link has the name of the last path component, such as "1-2:1.0".
  for (const auto& i : node->interfaces) {
    ::unlink((bus + i.syspath.substr(i.syspath.find_last_of('/') + 1)).c_str());
  }
  std::lock_guard lock(state_->mutex);
  state_->gone.push_back(std::move(node));
}

bool UsbfsModel::configured(const std::string& sysname) const {
  std::lock_guard lock(state_->mutex);
  auto* n = state_->findLocked(sysname);
  return n && n->configured;
}

// An empty result means an unbound interface, an unknown interface or a device that is not
// attached.
std::string UsbfsModel::driver(const std::string& sysname, uint8_t interface) const {
  std::lock_guard lock(state_->mutex);
  auto* n = state_->findLocked(sysname);
  if (!n) return "";
  for (const auto& i : n->interfaces) {
    if (i.described.number == interface) return i.driver;
  }
  return "";
}

// Looks at the hub and not at the device, so it also works while the device is unplugged. The name
// is split as in plug(): "1-3.2" asks hub "1-3" about port 2. It needs a port chain ending in a
// number, as stoul throws otherwise.
bool UsbfsModel::portClaimed(const std::string& sysname) const {
  auto dot = sysname.find_last_of('.');
  auto dash = sysname.find('-');
  std::string hub =
      dot == std::string::npos ? "usb" + sysname.substr(0, dash) : sysname.substr(0, dot);
  auto port = std::stoul(sysname.substr((dot == std::string::npos ? dash : dot) + 1));
  std::lock_guard lock(state_->mutex);
  auto* h = state_->findLocked(hub);
  return h && h->portClaims.contains(static_cast<unsigned>(port));
}

// Returns a copy taken under the lock. A replug starts from zero with its new node, and a device
// that is not attached reads as all zeros, so read the counters before unplugging.
UsbfsModel::Counters UsbfsModel::counters(const std::string& sysname) const {
  std::lock_guard lock(state_->mutex);
  auto* n = state_->findLocked(sysname);
  return n ? n->counters : Counters{};
}

std::string UsbfsModel::realNodePath(const std::string& sysname) const {
  std::lock_guard lock(state_->mutex);
  auto* n = state_->findLocked(sysname);
  return n ? state_->real(n->node) : "";
}

}  // namespace tavik::usb::host::usbfs
