// ptzhost lint: a capabilities document file read where its author writes
// it, with the file's own line numbers, as compiler-style lines
// (FILE:LINE: error: ...) that editors and build logs lead back to the line.
#include "descriptors/capabilities.h"
#include "observe/observations.h"
#include "ptzhost/commands.h"
#include "text/bytes_text.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace ptzhost {

namespace {

// "line 7: text" as "FILE:7: KIND: text"; a message of no line names the file alone.
std::string located(const std::string &file, const std::string &kind, const std::string &message) {
    static const std::regex kLine("^line ([0-9]+): (.*)$");
    std::smatch match;
    if (std::regex_match(message, match, kLine)) return file + ":" + match[1].str() + ": " + kind + ": " + match[2].str();
    return file + ": " + kind + ": " + message;
}

// The document as pddll_add_driver embeds it: no white space between or
// around the elements.
std::string embedded(const std::string &text) {
    std::string out = std::regex_replace(text, std::regex(">[ \t\r\n]+<"), "><");
    const size_t first = out.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

int lint(const LintOptions &options, std::ostream &out) {
    std::ifstream in(options.file, std::ios::binary);
    if (!in) throw pddll::host::DriverError("cannot read the capabilities document '" + options.file + "'");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> problems;
    // The embedded document is ASCII: the first other byte, by its line.
    size_t line = 1;
    for (unsigned char c : text) {
        if (c == '\n') ++line;
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c > 0x7E) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02X", c);
            problems.push_back("line " + std::to_string(line) + ": the byte " + byte +
                               " is not printable ASCII (write other characters as &#NNN; references)");
            break;
        }
    }
    const std::string document = embedded(text);
    if (document.empty()) problems.push_back("the document is empty: it is <caps>...</caps>");
    if (document.size() >= pddll::host::kMaxDocumentBytes) {
        problems.push_back("the document is " + std::to_string(document.size()) + " bytes once embedded; hosts read " +
                           std::to_string(pddll::host::kMaxDocumentBytes - 1) + " at most");
    }
    const pddll::host::Capabilities caps = pddll::host::readCapabilities(text);
    problems.insert(problems.end(), caps.problems.begin(), caps.problems.end());
    for (const std::string &problem : problems) out << located(options.file, "error", pddll::host::escaped(problem)) << '\n';
    for (const std::string &warning : caps.warnings) {
        out << located(options.file, "warning", pddll::host::escaped(warning)) << '\n';
    }
    if (!problems.empty()) return kExitFailed;
    std::ostringstream summary;
    summary << options.file << ": sound: presets ";
    if (caps.presets) summary << caps.presets->first << "-" << caps.presets->last;
    summary << ", " << caps.aux.size() << " aux, " << caps.parameters.size() << " parameters, " << caps.controls.size()
            << " controls; " << document.size() << " bytes embedded\n";
    out << summary.str();
    return kExitOk;
}

}  // namespace ptzhost
