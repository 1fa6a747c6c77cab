#include "ptzhost/table.h"

#include <algorithm>

namespace ptzhost {

namespace {
size_t displayWidth(const std::string &text) {
    // UTF-8 continuation bytes take no column of their own.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(),
                                             [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
}  // namespace

void printTable(std::ostream &out, const TableRow &header, const std::vector<TableRow> &rows) {
    std::vector<size_t> widths(header.size());
    auto measure = [&](const TableRow &row) {
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], displayWidth(row[i]));
        }
    };
    measure(header);
    for (const auto &row : rows) measure(row);
    auto print = [&](const TableRow &row) {
        std::string line = " ";
        for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            line += " " + row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - displayWidth(row[i]) + 1, ' ');
        }
        line.erase(line.find_last_not_of(' ') + 1);
        out << line << '\n';
    };
    print(header);
    for (const auto &row : rows) print(row);
}

}  // namespace ptzhost
