// Plain text tables with aligned columns.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace ptzhost {

using TableRow = std::vector<std::string>;

// Prints a header row and the rows, each column as wide as its widest cell,
// indented by two blanks. Widths count characters, not bytes.
void printTable(std::ostream &out, const TableRow &header, const std::vector<TableRow> &rows);

}  // namespace ptzhost
