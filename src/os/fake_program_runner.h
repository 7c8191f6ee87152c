#pragma once

#include <functional>
#include <string>
#include <vector>

#include "os/program_runner.h"

namespace tavik::os {

// A program runner for tests: records every run as "program arg arg..." and answers what the
// script function says (0 when there is none).
class FakeProgramRunner : public ProgramRunner {
 public:
  std::function<int(const std::vector<std::string>& arguments)> script;
  std::vector<std::string> runs;

  int run(const std::string& program, const std::vector<std::string>& arguments) override {
    std::string line = program;
    for (const auto& a : arguments) line += " " + a;
    runs.push_back(line);
    return script ? script(arguments) : 0;
  }
};

}  // namespace tavik::os
