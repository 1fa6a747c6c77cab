// ptzhost info: what a driver says about itself, with no instance open.
#include "text/bytes_text.h"
#include "descriptors/capabilities.h"
#include "ptzhost/commands.h"
#include "descriptors/icon_image.h"
#include "ptzhost/table.h"

#include <fstream>
#include <iostream>

namespace ptzhost {

namespace {

using pddll::host::Capabilities;
using pddll::host::decodePng;
using pddll::host::drawIcon;
using pddll::host::escaped;
using pddll::host::PngChunks;
using pddll::host::readCapabilities;
using pddll::host::readPngChunks;

// So many problems of one document are shown; the rest are counted.
constexpr size_t kShownProblems = 20;

bool printModels(std::ostream &out, const pddll::host::ModelListReport &models) {
    out << "Models\n";
    if (models.address == 0) {
        out << "  (the model list is a null address)\n";
        return false;
    }
    bool sound = models.readable && models.ended && !models.names.empty();
    for (size_t i = 0; i < models.names.size(); ++i) {
        const auto &name = models.names[i];
        out << "  " << i + 1 << "  " << escaped(name.text);
        if (!name.readable) out << "  (not readable memory past this)";
        else if (!name.terminated) out << "  (no zero byte within " << pddll::host::kMaxNameBytes << " bytes)";
        out << '\n';
        sound = sound && name.readable && name.terminated && escaped(name.text) == name.text;
    }
    if (!models.readable) out << "  (the list is not readable memory past entry " << models.names.size() << ")\n";
    else if (!models.ended) out << "  (no null address within " << pddll::host::kMaxModels << " entries)\n";
    return sound;
}

void printList(std::ostream &out, const char *kind, const std::vector<std::string> &items) {
    for (size_t i = 0; i < items.size() && i < kShownProblems; ++i) out << "  " << kind << ": " << escaped(items[i]) << '\n';
    if (items.size() > kShownProblems) out << "  (and " << items.size() - kShownProblems << " more)\n";
}

bool printCapabilities(std::ostream &out, const pddll::host::TextRead &document) {
    const Capabilities caps = readCapabilities(document.text);
    out << "\nPreset range\n  ";
    if (caps.presets) out << caps.presets->first << " to " << caps.presets->last << '\n';
    else out << "(none)\n";

    out << "\nAuxiliary functions\n";
    std::vector<TableRow> rows;
    for (const auto &aux : caps.aux) rows.push_back({std::to_string(aux.index), escaped(aux.name)});
    printTable(out, {"index", "name"}, rows);

    out << "\nParameters\n";
    rows.clear();
    for (const auto &parameter : caps.parameters) {
        rows.push_back({escaped(parameter.name), escaped(parameter.defaultValue)});
    }
    printTable(out, {"name", "default"}, rows);

    out << "\nCustom controls\n";
    rows.clear();
    for (const auto &control : caps.controls) {
        std::string choices;
        for (const auto &choice : control.choices) {
            choices += (choices.empty() ? "" : ", ") + choice.key + "=" + choice.text;
        }
        rows.push_back({escaped(control.id), escaped(control.label.value_or("-")), escaped(control.type),
                        std::to_string(control.x) + "," + std::to_string(control.y), escaped(choices)});
    }
    printTable(out, {"id", "label", "type", "pos", "choices"}, rows);

    std::vector<std::string> problems = caps.problems;
    if (document.address == 0) problems.insert(problems.begin(), "the document is a null address");
    else if (!document.readable) problems.insert(problems.begin(), "the document is not readable memory to its end");
    else if (!document.terminated) {
        problems.insert(problems.begin(), "the document has no zero byte within " +
                                              std::to_string(pddll::host::kMaxDocumentBytes) + " bytes");
    }
    printList(out, "problem", problems);
    printList(out, "warning", caps.warnings);
    return problems.empty();
}

bool printIcon(std::ostream &out, const pddll::host::IconReport &icon) {
    out << "\nIcon";
    if (icon.address == 0 || icon.size <= 0 || icon.bytes.empty()) {
        out << ": none (address 0x" << std::hex << icon.address << std::dec << ", size " << icon.size
            << (icon.readable ? "" : ", not readable") << ")\n";
        return false;
    }
    std::string error;
    const auto image = decodePng(reinterpret_cast<const unsigned char *>(icon.bytes.data()), icon.bytes.size(), error);
    if (!image) {
        out << ": " << icon.size << " bytes that do not decode as PNG (" << escaped(error) << ")\n";
        return false;
    }
    out << " (" << image->width << "x" << image->height << ", " << icon.size << " bytes; · is transparent)\n";
    if (icon.wroteBesideSize) out << "  (pddll_getIcon wrote past the four bytes of its size argument)\n";
    const PngChunks chunks =
        readPngChunks(reinterpret_cast<const unsigned char *>(icon.bytes.data()), icon.bytes.size());
    if (!chunks.end) out << "  (not a sound PNG: " << escaped(chunks.problem) << ")\n";
    else if (*chunks.end != icon.bytes.size()) out << "  (the PNG ends at byte " << *chunks.end << ", not at the stored size)\n";
    if (image->width != 16 || image->height != 16) out << "  (an icon is 16x16)\n";
    for (const auto &line : drawIcon(*image)) out << "  " << line << '\n';
    return !icon.wroteBesideSize && chunks.end == icon.bytes.size() && image->width == 16 && image->height == 16;
}

}  // namespace

int info(const InfoOptions &options, std::ostream &out) {
    const auto driver = pddll::host::openDriverSession(options.driver, sessionOptions(options.session));
    requireCode(*driver, {"pddll_getModelList", "pddll_getCapabilities", "pddll_getIcon"});

    const pddll::host::TextRead document = driver->capabilities();
    if (options.raw) {
        out << escaped(document.text) << '\n';
        const int status = finishSession(*driver, std::cerr);  // the document alone on standard output
        return document.terminated ? status : kExitFailed;
    }
    const pddll::host::IconReport icon = driver->icon();
    if (!options.iconOut.empty()) {
        if (icon.bytes.empty()) throw pddll::host::DriverError("the driver has no icon to write");
        std::ofstream file(options.iconOut, std::ios::binary);
        file.write(icon.bytes.data(), static_cast<std::streamsize>(icon.bytes.size()));
        if (!file.flush()) throw UsageError("cannot write the icon to '" + options.iconOut + "'");
    }

    out << "Driver " << options.driver << "\n\n";
    bool sound = printModels(out, driver->modelList());
    sound &= printCapabilities(out, document);
    sound &= printIcon(out, icon);
    if (!options.iconOut.empty()) out << "\nIcon written to " << options.iconOut << '\n';
    const int status = finishSession(*driver, out);
    if (!sound) {
        out << "\nThe driver's descriptors break the interface contract (see above; ptzhost check tells more)\n";
        return kExitFailed;
    }
    return status;
}

}  // namespace ptzhost
