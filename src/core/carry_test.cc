#include "core/carry.h"

#include <gtest/gtest.h>

#include "os/fake_service_manager.h"
#include "usb/usb_test_support.h"

namespace tavik {
namespace {

using Kind = os::StopKind::Kind;

// With the setting, what the service manager says of the stop decides whether it keeps; what it
// cannot say keeps, as the setting does. One line each, asked with the stop's own bound.
TEST(StopKeeps, TheManagersJobDecides) {
  struct Case {
    os::StopKind answer;
    bool keeps;
    const char* line;
  } cases[] = {
      {{Kind::kRestart, "restart"},
       true,
       "a restart (systemd's job: restart): keeping what runs for the next start"},
      {{Kind::kStop, "stop"},
       false,
       "a stop (systemd's job: stop): ending everything, as without TAVIK_KEEP_ON_STOP"},
      {{Kind::kStop, "none"},
       false,
       "a stop (systemd's job: none): ending everything, as without TAVIK_KEEP_ON_STOP"},
      {{Kind::kUnknown, "systemd's bus: unix:path=/run/systemd/private: no answer in time"},
       true,
       "cannot tell a restart from a stop (systemd's bus: unix:path=/run/systemd/private: no "
       "answer in time): keeping, as TAVIK_KEEP_ON_STOP says"},
  };
  for (const auto& c : cases) {
    os::FakeServiceManager manager;
    manager.answer = c.answer;
    bool keeps = false;
    std::vector<std::string> lines;
    {
      usb::LogCapture log;
      keeps = stopKeeps(manager);
      lines = log.messages();
    }
    EXPECT_EQ(keeps, c.keeps) << c.line;
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_EQ(manager.asked, std::vector<std::chrono::milliseconds>{kStopQuestionBound});
  }
}

}  // namespace
}  // namespace tavik
