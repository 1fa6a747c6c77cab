// ptzhost info: what a driver says about itself, with no instance open.
#include "capabilities.h"
#include "commands.h"
#include "driver_library.h"
#include "icon_image.h"
#include "model_list.h"
#include "table.h"

#include <cstring>
#include <fstream>

namespace ptzhost {

namespace {

void printModels(std::ostream &out, const char *const *models) {
    out << "Models\n";
    if (models == nullptr) {
        out << "  (the model list is a null address)\n";
        return;
    }
    const auto count = modelCount(models);
    for (size_t i = 0; i < count.value_or(kMaxModels); ++i) out << "  " << i + 1 << "  " << models[i] << '\n';
    if (!count) out << "  (no null address within " << kMaxModels << " entries)\n";
}

void printCapabilities(std::ostream &out, const Capabilities &caps) {
    out << "\nPreset range\n  ";
    if (caps.presets) out << caps.presets->first << " to " << caps.presets->last << '\n';
    else out << "(none)\n";

    out << "\nAuxiliary functions\n";
    std::vector<TableRow> rows;
    for (const auto &aux : caps.aux) rows.push_back({std::to_string(aux.index), aux.name});
    printTable(out, {"index", "name"}, rows);

    out << "\nParameters\n";
    rows.clear();
    for (const auto &parameter : caps.parameters) rows.push_back({parameter.name, parameter.defaultValue});
    printTable(out, {"name", "default"}, rows);

    out << "\nCustom controls\n";
    rows.clear();
    for (const auto &control : caps.controls) {
        std::string choices;
        for (const auto &choice : control.choices) {
            choices += (choices.empty() ? "" : ", ") + choice.key + "=" + choice.text;
        }
        rows.push_back({control.id, control.label.value_or("-"), control.type,
                        std::to_string(control.x) + "," + std::to_string(control.y), choices});
    }
    printTable(out, {"id", "label", "type", "pos", "choices"}, rows);

    for (const auto &problem : caps.problems) out << "  problem: " << problem << '\n';
    for (const auto &warning : caps.warnings) out << "  warning: " << warning << '\n';
}

void printIcon(std::ostream &out, const unsigned char *bytes, int32_t size) {
    out << "\nIcon";
    if (bytes == nullptr || size <= 0) {
        out << ": none (address " << static_cast<const void *>(bytes) << ", size " << size << ")\n";
        return;
    }
    std::string error;
    const auto image = decodePng(bytes, static_cast<size_t>(size), error);
    if (!image) {
        out << ": " << size << " bytes that do not decode as PNG (" << error << ")\n";
        return;
    }
    out << " (" << image->width << "x" << image->height << ", " << size << " bytes; · is transparent)\n";
    for (const auto &line : drawIcon(*image)) out << "  " << line << '\n';
}

}  // namespace

int info(const InfoOptions &options, std::ostream &out) {
    pddll::host::DriverLibrary library(options.driver);
    const auto api = pddll::host::DriverApi::resolve(library);

    const char *document = api.getCapabilities();
    if (options.raw) {
        out << (document != nullptr ? document : "") << '\n';
        return kExitOk;
    }
    int32_t iconSize = 0;
    const unsigned char *icon = api.getIcon(0, 0, &iconSize);
    if (!options.iconOut.empty()) {
        if (icon == nullptr || iconSize <= 0) throw pddll::host::DriverError("the driver has no icon to write");
        std::ofstream file(options.iconOut, std::ios::binary);
        file.write(reinterpret_cast<const char *>(icon), iconSize);
        if (!file.flush()) throw UsageError("cannot write the icon to '" + options.iconOut + "'");
    }

    out << "Driver " << options.driver << "\n\n";
    printModels(out, api.getModelList());
    printCapabilities(out, readCapabilities(document));
    printIcon(out, icon, iconSize);
    if (!options.iconOut.empty()) out << "\nIcon written to " << options.iconOut << '\n';
    return kExitOk;
}

}  // namespace ptzhost
