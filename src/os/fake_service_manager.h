#pragma once

#include <chrono>
#include <vector>

#include "os/service_manager.h"

namespace tavik::os {

// A service manager for tests: it says what the test set, and records each bound it was given.
class FakeServiceManager : public ServiceManager {
 public:
  StopKind answer;  // not known, by default
  std::vector<std::chrono::milliseconds> asked;

  StopKind stopKind(std::chrono::milliseconds bound) override {
    asked.push_back(bound);
    return answer;
  }
};

}  // namespace tavik::os
