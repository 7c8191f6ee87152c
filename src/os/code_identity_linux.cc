#include <sys/xattr.h>

#include <array>

#include "os/code_identity.h"

namespace tavik::os {
namespace {

constexpr const char* kTeamLabel = "trusted.tavik.team";

class LabelCodeIdentity final : public CodeIdentity {
 public:
  std::string ownTeamIdentifier() override { return teamLabelOfFile("/proc/self/exe"); }
};

}  // namespace

std::string teamLabelOfFile(const std::string& path) {
  std::array<char, 256> value{};
  ssize_t n = ::getxattr(path.c_str(), kTeamLabel, value.data(), value.size());
  if (n <= 0) return {};
  return std::string(value.data(), static_cast<size_t>(n));
}

std::unique_ptr<CodeIdentity> makeLabelCodeIdentity() {
  return std::make_unique<LabelCodeIdentity>();
}

}  // namespace tavik::os
