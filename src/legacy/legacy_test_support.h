#pragma once

#include "support/stderr_capture.h"

// Fixtures shared by the tests of the legacy retirement.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tavik::legacy::testing {

using ::tavik::testing::StderrCapture;

// A directory under /tmp, readable by every user, removed with all it holds when it goes.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/tavik-legacy-XXXXXX";
    if (::mkdtemp(name)) path_ = name;
    std::filesystem::permissions(path_, std::filesystem::perms(0755));
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& text, int mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::trunc);
    out << text;
  }
  std::filesystem::permissions(path, std::filesystem::perms(mode));
}

// The messages of the log lines in text, without the time and the prefix; a line that is not a
// log line is kept whole, behind "not a log line: ".
inline std::vector<std::string> logMessages(const std::string& text) {
  static const std::regex kLogLine(R"(^\d\d:\d\d:\d\d\.\d\d\d tavik-usb-helper: (.*)$)");
  std::vector<std::string> messages;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    messages.push_back(std::regex_match(line, m, kLogLine) ? m[1].str()
                                                           : "not a log line: " + line);
  }
  return messages;
}

}  // namespace tavik::legacy::testing
