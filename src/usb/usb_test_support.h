#pragma once

// What the USB tests share: a service queue with the simulated host on a manual clock, the USB
// requests on top, and the log lines written meanwhile.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "usb/host/simulated_host.h"
#include "usb/usb_requests.h"

namespace tavik::usb {

// Sends standard error to a file while alive and gives back the log messages written.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fileno(file_), STDERR_FILENO);
  }
  ~LogCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
  }
  // The messages, without time stamp and prefix, written since the last forget().
  std::vector<std::string> messages() const {
    auto all = allMessages();
    all.erase(all.begin(), all.begin() + static_cast<long>(std::min(skip_, all.size())));
    return all;
  }
  void forget() { skip_ = allMessages().size(); }
  std::vector<std::string> allMessages() const {
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    while ((n = ::pread(fileno(file_), buffer, sizeof buffer, offset)) > 0) {
      text.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      const std::string prefix = " tavik-usb-helper: ";
      auto at = line.find(prefix);
      lines.push_back(at == std::string::npos ? line : line.substr(at + prefix.size()));
      start = end + 1;
    }
    return lines;
  }
  // The messages that begin with the text.
  std::vector<std::string> matching(const std::string& begin) const {
    std::vector<std::string> found;
    for (auto& m : messages()) {
      if (m.starts_with(begin)) found.push_back(m);
    }
    return found;
  }

 private:
  std::FILE* file_;
  int saved_ = -1;
  size_t skip_ = 0;
};

class UsbTest : public ::testing::Test {
 protected:
  UsbTest() { makeRequests(); }
  ~UsbTest() override {
    // Handles, timers and sources go on the queue they belong to.
    queue_.sync([&] {
      usb_.reset();
      registry_ = CaptureRegistry();
    });
  }
  void makeRequests() {
    queue_.sync(
        [&] { usb_ = std::make_unique<UsbRequests>(registry_, sim_, port_, timings_, clock_); });
  }

  // A request as the client of that uid would make it (0: none named).
  Json call(const std::string& text, uint32_t requester = 0) {
    auto request = parseJson(text);
    EXPECT_TRUE(request) << text;
    Json reply;
    queue_.sync([&] { reply = usb_->handle(*request, requester); });
    return reply;
  }
  template <typename Fn>
  void onQueue(Fn fn) {
    queue_.sync(fn);
  }
  // Lets the queue run what was queued so far (notifications, interest messages).
  void drain() {
    queue_.sync([] {});
  }
  uint32_t attach(const std::string& description) {
    auto d = parseJson(description);
    EXPECT_TRUE(d) << description;
    auto attached = sim_.attach(*d);
    EXPECT_EQ(attached.error, "") << description;
    return attached.location;
  }
  Json deviceTree(uint32_t location) const {
    Json tree = sim_.tree();
    for (const auto& d : tree["devices"]) {
      if (d["location"] == location) return d;
    }
    return Json();
  }
  UsbContext& context() { return usb_->context(); }

  LogCapture log_;
  os::SerialQueue queue_{"test.usb-service"};
  host::ManualClock clock_;
  host::SimulatedUsbHost sim_{clock_};
  CaptureRegistry registry_;
  host::NotificationPort port_{queue_};
  UsbTimings timings_;
  std::unique_ptr<UsbRequests> usb_;
};

}  // namespace tavik::usb
