#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavik {

// The daemon takes no options: every argument is ignored, but for two that a person types to
// learn what the program is. "--help" gives a short usage and "--version" the version, to be
// printed on standard output instead of starting (exit 0); "--help" wins when both are given.
// Nothing for any other arguments, which start the daemon as if there were none.
std::optional<std::string> informationAsked(const std::vector<std::string>& arguments);

}  // namespace tavik
