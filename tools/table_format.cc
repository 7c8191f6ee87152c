/*
 * Lays out rows as aligned columns in two passes: the first finds each column's widest cell in
 * bytes, the second pads to it.
 */
#include "table_format.h"

#include <algorithm>

namespace tavik::tools {

std::string formatColumns(const std::vector<std::vector<std::string>>& rows, size_t indent) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    // Rows may differ in length; the list only grows, new widths starting at 0.
    width.resize(std::max(width.size(), row.size()));
    for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line(indent, ' ');
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace tavik::tools
