#include "usb/host/usbfs/sysfs.h"

#include <dirent.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace tavik::usb::host::usbfs {
namespace {

// An attribute's text without the line feed; nothing when it cannot be read.
std::optional<std::string> attribute(const std::string& syspath, const char* name) {
  std::ifstream in(syspath + "/" + name);
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  // An empty attribute sets only the eof and fail bits and comes back as an empty string; a failed
  // read sets the bad bit.
  if (in.bad()) return std::nullopt;
  return text;
}

// Reads the number at the start of the text and ignores what follows it. Leading spaces are
// skipped here because from_chars does not do so: " 4" gives 4. Base 16 expects no "0x": "1d6b"
// gives 7531. Empty text and overflow give nothing.
std::optional<long> number(const std::optional<std::string>& text, int base) {
  if (!text) return std::nullopt;
  std::string_view v = *text;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  long value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value, base);
  if (ec != std::errc() || end == v.data()) return std::nullopt;
  return value;
}

// "/sys/devices/x" gives "/sys/devices"; a path with no slash, or only a leading one, gives "/".
std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// dir joined with a relative link target, with "." and ".." resolved by their text.
std::string resolveLink(const std::string& dir, const std::string& target) {
  if (!target.empty() && target.front() == '/') return target;
  std::vector<std::string> parts;
  auto push = [&](std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string_view::npos) end = path.size();
      auto part = path.substr(start, end - start);
      if (part == "..") {
        // A ".." at the root stays at the root.
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.emplace_back(part);
      }
      start = end + 1;
    }
  };
  // The directory goes first, so that the target's ".." entries remove its parts:
  // "/sys/bus/usb/devices" with "../../../devices/x/1-3" gives "/sys/devices/x/1-3".
  push(dir);
  push(target);
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::optional<std::string> readLink(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminating zero, so the length must come from n.
  return std::string(buffer, static_cast<size_t>(n));
}

// The device number of a device's node ("dev": "189:3").
std::optional<dev_t> deviceNumber(const std::string& syspath) {
  auto devt = attribute(syspath, "dev");
  unsigned major = 0, minor = 0;
  if (!devt || std::sscanf(devt->c_str(), "%u:%u", &major, &minor) != 2) return std::nullopt;
  return makedev(major, minor);
}

std::vector<std::string> directoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return names;
  while (auto* entry = ::readdir(d.get())) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  // readdir promises no order. This one is by text, so "1-10" comes before "1-2".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::optional<PortPath> parsePortPath(std::string_view sysname) {
  PortPath path;
  auto dash = sysname.find('-');
  if (dash == std::string_view::npos || sysname.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  auto [end, ec] = std::from_chars(sysname.data(), sysname.data() + dash, path.bus);
  // The bus number must fill everything before the dash, so "x-1" and "-1" are refused.
  if (ec != std::errc() || end != sysname.data() + dash || path.bus < 0) return std::nullopt;
  std::string_view rest = sysname.substr(dash + 1);
  // Takes one port a turn: "3.2" yields 3, drops the dot, then yields 2. Port 0, a trailing dot
  // and any other separator refuse the whole name.
  while (!rest.empty()) {
    unsigned port = 0;
    auto [stop, e] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
    if (e != std::errc() || port == 0) return std::nullopt;
    path.ports.push_back(port);
    rest.remove_prefix(static_cast<size_t>(stop - rest.data()));
    if (rest.empty()) break;
    if (rest.front() != '.' || rest.size() == 1) return std::nullopt;
    rest.remove_prefix(1);
  }
  if (path.ports.empty()) return std::nullopt;
  return path;
}

std::optional<uint32_t> locationId(const PortPath& path) {
  if (path.bus < 0 || path.bus > 0xFF || path.ports.empty() || path.ports.size() > 6) {
    return std::nullopt;
  }
  uint32_t location = static_cast<uint32_t>(path.bus) << 24;
  // The first port lands in bits 20 to 23 and each further one 4 bits lower, so a sixth ends at
  // shift 0. The limit of six above keeps the shift from going negative.
  int shift = 20;
  for (unsigned port : path.ports) {
    if (port > 0xF) return std::nullopt;
    location |= port << shift;
    shift -= 4;
  }
  return location;
}

std::optional<PortPath> portPathOf(uint32_t location) {
  PortPath path{.bus = static_cast<int>(location >> 24), .ports = {}};
  for (int shift = 20; shift >= 0; shift -= 4) {
    unsigned port = (location >> shift) & 0xF;
    if (port == 0) break;
    path.ports.push_back(port);
  }
  if (path.ports.empty()) return std::nullopt;
  return path;
}

std::optional<uint32_t> locationOf(const SysfsDevice& device) {
  auto path = parsePortPath(device.sysname);
  return path ? locationId(*path) : std::nullopt;
}

std::optional<SysfsDevice> readDevice(const std::string& syspath) {
  SysfsDevice d;
  d.syspath = syspath;
  d.sysname = baseName(syspath);
  auto path = parsePortPath(d.sysname);
  if (!path) return std::nullopt;
  d.ports = path->ports;
  auto bus = number(attribute(syspath, "busnum"), 10);
  auto dev = number(attribute(syspath, "devnum"), 10);
  auto vendor = number(attribute(syspath, "idVendor"), 16);
  auto product = number(attribute(syspath, "idProduct"), 16);
  if (!bus || !dev || !vendor || !product) return std::nullopt;
  d.busnum = static_cast<int>(*bus);
  d.devnum = static_cast<int>(*dev);
  d.vendorId = static_cast<uint16_t>(*vendor);
  d.productId = static_cast<uint16_t>(*product);
  d.devt = deviceNumber(syspath).value_or(0);
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", d.busnum, d.devnum);
  d.node = node;
  d.serial = attribute(syspath, "serial");
  d.productName = attribute(syspath, "product");
  d.speed = attribute(syspath, "speed").value_or("");
  d.deviceClass = static_cast<uint8_t>(number(attribute(syspath, "bDeviceClass"), 16).value_or(0));
  d.configuration =
      static_cast<int>(number(attribute(syspath, "bConfigurationValue"), 10).value_or(0));
  d.interfaceCount = static_cast<int>(number(attribute(syspath, "bNumInterfaces"), 10).value_or(0));
  return d;
}

std::vector<std::string> listDevices(const std::string& dir) {
  std::vector<std::string> paths;
  for (const auto& name : directoryEntries(dir)) {
    if (!parsePortPath(name)) continue;
    auto target = readLink(dir + "/" + name);
    // Resolved so that the path has the same form as the one in a device event; the host looks
    // devices up by that text.
    paths.push_back(target ? resolveLink(dir, *target) : dir + "/" + name);
  }
  return paths;
}

std::string driverOf(const std::string& interfaceSyspath) {
  auto target = readLink(interfaceSyspath + "/driver");
  return target ? baseName(*target) : std::string();
}

std::vector<SysfsInterface> readInterfaces(const SysfsDevice& device) {
  std::vector<SysfsInterface> interfaces;
  // For "1-3.2" in configuration 1 this is "1-3.2:1.", which matches "1-3.2:1.0" but not the child
  // device "1-3.2.4" or another configuration.
  std::string prefix = device.sysname + ":" + std::to_string(device.configuration) + ".";
  if (device.configuration == 0) return interfaces;
  for (const auto& name : directoryEntries(device.syspath)) {
    if (!name.starts_with(prefix)) continue;
    SysfsInterface i;
    i.syspath = device.syspath + "/" + name;
    auto n = number(attribute(i.syspath, "bInterfaceNumber"), 16);
    // An interface that goes away during the walk is left out.
    if (!n) continue;
    i.number = static_cast<uint8_t>(*n);
    i.interfaceClass =
        static_cast<uint8_t>(number(attribute(i.syspath, "bInterfaceClass"), 16).value_or(0));
    i.subclass =
        static_cast<uint8_t>(number(attribute(i.syspath, "bInterfaceSubClass"), 16).value_or(0));
    i.protocol =
        static_cast<uint8_t>(number(attribute(i.syspath, "bInterfaceProtocol"), 16).value_or(0));
    i.driver = driverOf(i.syspath);
    interfaces.push_back(std::move(i));
  }
  // Entries arrive in text order, where "1.10" precedes "1.2", hence the sort by number.
  std::sort(interfaces.begin(), interfaces.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
  return interfaces;
}

std::optional<std::string> parentHubNode(const SysfsDevice& device) {
  std::string parent = parentOf(device.syspath);
  // Read directly and not through readDevice, which would refuse a parent that is a root hub such
  // as "usb1".
  auto bus = number(attribute(parent, "busnum"), 10);
  auto dev = number(attribute(parent, "devnum"), 10);
  if (!bus || !dev) return std::nullopt;
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03ld/%03ld", *bus, *dev);
  return std::string(node);
}

std::optional<SysfsHub> hubOf(const PortPath& device, const std::string& dir) {
  if (device.ports.empty()) return std::nullopt;
  std::string name = device.ports.size() == 1 ? "usb" + std::to_string(device.bus)
                                              : std::to_string(device.bus) + "-";
  for (size_t i = 0; i + 1 < device.ports.size(); ++i) {
    if (i > 0) name += '.';
    name += std::to_string(device.ports[i]);
  }
  auto target = readLink(dir + "/" + name);
  std::string syspath = target ? resolveLink(dir, *target) : dir + "/" + name;
  auto devt = deviceNumber(syspath);
  if (!devt) return std::nullopt;
  return SysfsHub{.syspath = std::move(syspath), .devt = *devt};
}

std::optional<DeviceEvent> parseDeviceEvent(std::string_view message) {
  std::string_view properties;
  // The explicit length keeps the zero byte, which is part of the prefix.
  constexpr std::string_view kUdevPrefix("libudev\0", 8);
  if (message.starts_with(kUdevPrefix)) {
    // The udev header: prefix, magic, header size, then the offset and length of the properties.
    if (message.size() < 24) return std::nullopt;
    // Copied bytewise because the view need not be aligned for a uint32_t.
    uint32_t offset = 0, length = 0;
    std::memcpy(&offset, message.data() + 16, 4);
    std::memcpy(&length, message.data() + 20, 4);
    // Checking the offset first keeps the subtraction from wrapping. With 100 bytes and offset 40,
    // a length of 60 fits and 61 does not.
    if (offset > message.size() || length > message.size() - offset) return std::nullopt;
    properties = message.substr(offset, length);
  } else {
    auto end = message.find('\0');
    if (end == std::string_view::npos ||
        message.substr(0, end).find('@') == std::string_view::npos) {
      return std::nullopt;
    }
    // The text before the first zero only identifies the format; action and path are taken from
    // the properties.
    properties = message.substr(end + 1);
  }
  DeviceEvent event;
  while (!properties.empty()) {
    auto end = properties.find('\0');
    auto entry = properties.substr(0, end);
    auto take = [&](std::string_view key, std::string* out) {
      // The key includes its "=", so a longer key with the same start does not match. When a key
      // repeats, the last one wins.
      if (entry.starts_with(key)) *out = std::string(entry.substr(key.size()));
    };
    take("ACTION=", &event.action);
    take("DEVPATH=", &event.syspath);
    take("SUBSYSTEM=", &event.subsystem);
    take("DEVTYPE=", &event.devtype);
    // A last entry without its closing zero is still taken before the loop ends.
    if (end == std::string_view::npos) break;
    properties.remove_prefix(end + 1);
  }
  // Subsystem and devtype may stay empty; filtering on them is left to the caller.
  if (event.action.empty() || event.syspath.empty()) return std::nullopt;
  event.syspath = "/sys" + event.syspath;
  return event;
}

}  // namespace tavik::usb::host::usbfs
