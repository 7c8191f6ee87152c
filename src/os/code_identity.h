#pragma once

#include <memory>
#include <string>

namespace tavik::os {

// The signing identity of code. Here it is a root-only label on the executable: the extended
// attribute "trusted.tavik.team", which only a process with CAP_SYS_ADMIN can set or read.
class CodeIdentity {
 public:
  virtual ~CodeIdentity() = default;
  // The team identifier of the daemon's own executable; empty when it has none (a development
  // build), when the label is empty, or when it cannot be read.
  virtual std::string ownTeamIdentifier() = 0;
};

std::unique_ptr<CodeIdentity> makeLabelCodeIdentity();

// The label of the executable at `path`, empty when there is none or it cannot be read.
std::string teamLabelOfFile(const std::string& path);

}  // namespace tavik::os
