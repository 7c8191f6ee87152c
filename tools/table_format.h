#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Text tables for a terminal, as the tools print them.

namespace tavik::tools {

// The rows as lines of columns, each padded to its widest cell and two blanks apart, every line
// indented by `indent` blanks. The last cell of a row is not padded.
std::string formatColumns(const std::vector<std::vector<std::string>>& rows, size_t indent = 0);

}  // namespace tavik::tools
