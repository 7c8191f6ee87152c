#include "device_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace tavik::tools {
namespace {

using ::testing::HasSubstr;

namespace fs = std::filesystem;

// A sysfs directory of USB devices as the kernel lays it out: a root hub, a keyboard on port 1,
// a hub on port 3 with a camera without a serial behind it on its port 2.
class DeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavik-device-list-XXXXXX";
    ASSERT_TRUE(::mkdtemp(pattern));
    dir_ = pattern;
    device("usb1", {{"busnum", "1"}, {"devnum", "1"}, {"idVendor", "1d6b"}, {"idProduct", "0002"}});
    device("1-1", {{"busnum", "1"},
                   {"devnum", "2"},
                   {"idVendor", "0627"},
                   {"idProduct", "0001"},
                   {"serial", "68284-0000:00:03.0-1"},
                   {"product", "QEMU USB Keyboard"},
                   {"speed", "12"},
                   {"bDeviceClass", "00"},
                   {"bConfigurationValue", "1"},
                   {"bNumInterfaces", " 1"}});
    interface("1-1", 0, "usbhid");
    device("1-3", {{"busnum", "1"},
                   {"devnum", "3"},
                   {"idVendor", "0409"},
                   {"idProduct", "55aa"},
                   {"speed", "480"},
                   {"bDeviceClass", "09"},
                   {"bConfigurationValue", "1"}});
    interface("1-3", 0, "hub");
    device("1-3.2", {{"busnum", "1"},
                     {"devnum", "7"},
                     {"idVendor", "46f4"},
                     {"idProduct", "0004"},
                     {"speed", "480"},
                     {"bConfigurationValue", "1"},
                     {"bNumInterfaces", " 1"}});
    interface("1-3.2", 0, "");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void device(const std::string& name, const std::map<std::string, std::string>& attributes) {
    fs::create_directory(dir_ + "/" + name);
    for (const auto& [key, value] : attributes)
      std::ofstream(dir_ + "/" + name + "/" + key) << value << "\n";
  }
  void interface(const std::string& device, int number, const std::string& driver) {
    std::string path = dir_ + "/" + device + "/" + device + ":1." + std::to_string(number);
    fs::create_directory(path);
    std::ofstream(path + "/bInterfaceNumber") << "0" << number << "\n";
    if (!driver.empty()) fs::create_symlink("../../../bus/usb/drivers/" + driver, path + "/driver");
  }

  std::string dir_;
};

TEST_F(DeviceListTest, EveryDeviceWithTheFieldsTheRequestsTake) {
  auto devices = readDeviceList(dir_);
  Json list = deviceListJson(devices, Json());
  ASSERT_EQ(list.size(), 3u) << list.dump(2);  // the root hub is no device of its own
  Json keyboard = list[0];
  EXPECT_EQ(keyboard["sysname"], "1-1");
  EXPECT_EQ(keyboard["ids"], "0627:0001");
  EXPECT_EQ(keyboard["vendorId"], 1575);
  EXPECT_EQ(keyboard["productId"], 1);
  EXPECT_EQ(keyboard["serial"], "68284-0000:00:03.0-1");
  EXPECT_EQ(keyboard["location"], 0x01100000);
  EXPECT_EQ(keyboard["locationHex"], "0x01100000");
  EXPECT_EQ(keyboard["bus"], 1);
  EXPECT_EQ(keyboard["device"], 2);
  EXPECT_EQ(keyboard["speed"], "12");
  EXPECT_EQ(keyboard["product"], "QEMU USB Keyboard");
  EXPECT_EQ(keyboard["drivers"], Json::array({"usbhid"}));
  EXPECT_EQ(keyboard["hub"], false);
  EXPECT_EQ(keyboard["captured"], Json()) << "no daemon answered";

  EXPECT_EQ(list[1]["hub"], true);
  Json camera = list[2];
  EXPECT_EQ(camera["location"], 0x01320000);  // port 2 behind the hub on port 3
  EXPECT_EQ(camera["serial"], Json());
  EXPECT_EQ(camera["drivers"], Json::array({"none"}));
}

TEST_F(DeviceListTest, TheDaemonsCapturedKeysAreShownOnTheDevicesTheyName) {
  auto devices = readDeviceList(dir_);
  Json status = {{"ok", true},
                 {"captured", {"1575:1:68284-0000:00:03.0-1", "18164:4:", "1575:1:other"}}};
  Json list = deviceListJson(devices, status);
  EXPECT_EQ(list[0]["captured"], Json::array({"1575:1:68284-0000:00:03.0-1"}));
  EXPECT_EQ(list[1]["captured"], Json::array());
  EXPECT_EQ(list[2]["captured"], Json::array({"18164:4:"}));  // by ids, without a serial

  std::string table = deviceListTable(devices, status);
  EXPECT_THAT(table, HasSubstr("captured as 1575:1:68284-0000:00:03.0-1"));
  EXPECT_THAT(table, HasSubstr(" 17825792 "));  // the location in decimal, as requests take it
  EXPECT_THAT(table, HasSubstr("  hub  "));
  // A refusal is no status report: the daemon's part is unknown, not "none captured".
  EXPECT_EQ(deviceListJson(devices, {{"ok", false}, {"error", "not console user"}})[0]["captured"],
            Json());
  EXPECT_THAT(deviceListTable(devices, Json()), HasSubstr("DAEMON is unknown"));
}

TEST_F(DeviceListTest, TheCommandPrintsJsonWhenPipedAndNeedsNoDaemon) {
  std::ostringstream out, err;
  ClientCommand command;
  command.socketPath = dir_ + "/no-daemon.sock";
  EXPECT_EQ(runDeviceList(command, {out, err, false}, dir_), kExitOk);
  auto printed = parseJson(out.str());
  ASSERT_TRUE(printed) << out.str();
  EXPECT_EQ(printed->size(), 3u);
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace tavik::tools
