#include "device_list.h"

#include <cstdio>
#include <ostream>

#include "table_format.h"
#include "unix_exchange.h"
#include "usb/host/usbfs/sysfs.h"

namespace tavik::tools {
namespace {

namespace sysfs = usb::host::usbfs;

std::string hex4(uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value);
  return text;
}

std::string locationHex(uint32_t location) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", location);
  return text;
}

// The captured keys of a status report; nothing when the report is not one.
std::optional<std::vector<std::string>> capturedKeys(const Json& status) {
  if (!status.is_object() || status.value("ok", false) != true) return std::nullopt;
  std::vector<std::string> keys;
  auto it = status.find("captured");
  if (it == status.end() || !it->is_array()) return keys;
  for (const auto& k : *it) {
    if (k.is_string()) keys.push_back(k.get<std::string>());
  }
  return keys;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

}  // namespace

std::vector<ListedDevice> readDeviceList(const std::string& dir) {
  std::vector<ListedDevice> list;
  for (const auto& path : sysfs::listDevices(dir)) {
    auto d = sysfs::readDevice(path);
    if (!d) continue;
    ListedDevice l;
    l.sysname = d->sysname;
    l.bus = d->busnum;
    l.device = d->devnum;
    l.vendorId = d->vendorId;
    l.productId = d->productId;
    l.serial = d->serial;
    l.location = sysfs::locationOf(*d);  // the daemon's own computation
    l.speed = d->speed;
    l.product = d->productName;
    l.hub = d->deviceClass == sysfs::kHubClass;
    for (const auto& i : sysfs::readInterfaces(*d)) {
      l.drivers.push_back(i.driver.empty() ? "none" : i.driver);
    }
    list.push_back(std::move(l));
  }
  return list;
}

std::vector<std::string> matchingKeys(const ListedDevice& device,
                                      const std::vector<std::string>& keys) {
  std::string ids = std::to_string(device.vendorId) + ":" + std::to_string(device.productId) + ":";
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (k == ids || (device.serial && k == ids + *device.serial)) out.push_back(k);
  }
  return out;
}

Json deviceListJson(const std::vector<ListedDevice>& devices, const Json& status) {
  auto captured = capturedKeys(status);
  Json out = Json::array();
  for (const auto& d : devices) {
    Json j = {{"sysname", d.sysname},     {"bus", d.bus},
              {"device", d.device},       {"vendorId", d.vendorId},
              {"productId", d.productId}, {"ids", hex4(d.vendorId) + ":" + hex4(d.productId)},
              {"speed", d.speed},         {"hub", d.hub},
              {"drivers", d.drivers}};
    j["serial"] = d.serial ? Json(*d.serial) : Json();
    j["product"] = d.product ? Json(*d.product) : Json();
    j["location"] = d.location ? Json(*d.location) : Json();
    j["locationHex"] = d.location ? Json(locationHex(*d.location)) : Json();
    j["captured"] = captured ? Json(matchingKeys(d, *captured)) : Json();
    out.push_back(std::move(j));
  }
  return out;
}

std::string deviceListTable(const std::vector<ListedDevice>& devices, const Json& status) {
  if (devices.empty()) return "no USB devices\n";
  auto captured = capturedKeys(status);
  std::vector<std::vector<std::string>> rows = {{"BUS", "DEV", "IDS", "VENDORID", "PRODUCTID",
                                                 "LOCATION", "SPEED", "SERIAL", "PRODUCT",
                                                 "DRIVERS", "DAEMON"}};
  for (const auto& d : devices) {
    char bus[8], dev[8];
    std::snprintf(bus, sizeof bus, "%03d", d.bus);
    std::snprintf(dev, sizeof dev, "%03d", d.device);
    std::string daemon = "?";
    if (captured) {
      auto keys = matchingKeys(d, *captured);
      daemon = keys.empty() ? "-" : "captured as " + joined(keys, ", ");
    }
    std::string drivers = joined(d.drivers, ",");
    if (d.hub) drivers = "hub";
    rows.push_back({bus, dev, hex4(d.vendorId) + ":" + hex4(d.productId),
                    std::to_string(d.vendorId), std::to_string(d.productId),
                    d.location ? std::to_string(*d.location) : "-",
                    d.speed.empty() ? "-" : d.speed + "M", d.serial.value_or("-"),
                    d.product.value_or("-"), drivers.empty() ? "-" : drivers, daemon});
  }
  std::string out = formatColumns(rows);
  out +=
      "\nRequests take VENDORID, PRODUCTID and LOCATION in decimal as shown, SERIAL as text:\n"
      "  tavik-client capture vendorId=VENDORID productId=PRODUCTID serial=SERIAL\n"
      "  tavik-client captureExact vendorId=... productId=... serial=... location=LOCATION "
      "owner=NAME pid=PID\n";
  if (!captured) out += "(the daemon did not answer \"list\": DAEMON is unknown)\n";
  return out;
}

int runDeviceList(const ClientCommand& command, ClientStreams streams,
                  const std::string& sysfsDir) {
  auto devices = readDeviceList(sysfsDir);
  Exchange ex = exchange(command.socketPath, "{\"op\":\"list\",\"v\":1}\n", SendEnd::kKeepOpen);
  Json status;
  if (auto reply = parseJson(ex.reply)) status = *reply;
  if (command.view == ReplyView::kAuto && streams.outIsTerminal) {
    streams.out << deviceListTable(devices, status);
  } else {
    streams.out << deviceListJson(devices, status).dump(2) << "\n";
  }
  return kExitOk;
}

}  // namespace tavik::tools
