// The checks of the exports and the descriptors: plain names, stable
// addresses, the model list, the capabilities document and the icon.
#include "checks/check_bodies.h"

#include "checks/check_support.h"
#include "descriptors/icon_image.h"
#include "loader/pe_image.h"
#include "text/bytes_text.h"

#include <string>
#include <vector>

namespace pddll::host::checks {

Outcome exportsResolve(DriverSession &driver) {
    std::string missing, data;
    std::vector<std::string> absent;
    for (const auto &report : driver.exports()) {
        if (!report.found) {
            missing += (missing.empty() ? "" : ", ") + report.name;
            absent.push_back(report.name);
        } else if (!report.code) {
            data += (data.empty() ? "" : ", ") + report.name;
        }
    }
    if (!missing.empty()) {
        // A DLL may hold them under decorated names: say which, and the fix.
        pddll::host::PeFile file;
        try {
            file = pddll::host::readPeFile(driver.driverPath());
        } catch (const std::exception &) {
            file.isPe = false;  // the plain report stands
        }
        std::string found, advice;
        for (const auto &name : file.isPe ? absent : std::vector<std::string>{}) {
            const auto forms = pddll::host::decoratedFormsOf(file.image, name);
            if (forms.empty()) continue;
            found += (found.empty() ? "" : ", ") + forms.front();
            if (advice.empty()) advice = pddll::host::missingExportAdvice(name, forms.front());
        }
        if (!found.empty()) return {Status::fail, "missing: " + missing + "; found instead: " + found + " (" + advice + ")"};
        return {Status::fail, "missing: " + missing};
    }
    if (!data.empty()) return {Status::fail, "exported as data, not code: " + data};
    return {Status::pass, "all eight exports resolve by their plain names"};
}

namespace {

struct Addresses {
    uint64_t models, capabilities, icon;
    int32_t iconSize;
};

Addresses readAddresses(DriverSession &driver, int64_t a = 0, int64_t b = 0) {
    const auto icon = driver.icon(a, b);
    return {driver.modelList().address, driver.capabilities().address, icon.address, icon.size};
}

void expectSame(const Addresses &first, const Addresses &now, const char *when) {
    auto compare = [&](const char *name, uint64_t a, uint64_t b) {
        if (a != b) throw Failure{std::string(name) + " returned " + hexWord(a) + " first, then " + hexWord(b) + " " + when};
    };
    compare("pddll_getModelList", first.models, now.models);
    compare("pddll_getCapabilities", first.capabilities, now.capabilities);
    compare("pddll_getIcon", first.icon, now.icon);
    if (first.iconSize != now.iconSize) {
        throw Failure{"pddll_getIcon stored size " + std::to_string(first.iconSize) + " first, then " +
                      std::to_string(now.iconSize) + " " + when};
    }
}

}  // namespace

Outcome descriptorsStable(DriverSession &driver) {
    const Addresses first = readAddresses(driver);
    if (first.models == 0 || first.capabilities == 0 || first.icon == 0) {
        throw Failure{"a descriptor is a null address with no instance open"};
    }
    expectSame(first, readAddresses(driver), "on a second call");
    expectSame(first, readAddresses(driver, 1, 3), "with other unread arguments");
    const uint64_t a = open(driver, 0xA, 0);
    expectSame(first, readAddresses(driver), "while an instance is open");
    const uint64_t b = open(driver, 0xB, 1);
    expectSame(first, readAddresses(driver), "while two instances are open");
    driver.release(a);
    driver.release(b);
    expectSame(first, readAddresses(driver), "after every instance was released");
    return {Status::pass, "the same addresses before, during and after instances"};
}

Outcome modelList(DriverSession &driver) {
    const auto models = driver.modelList();
    if (models.address == 0) throw Failure{"the model list is a null address"};
    if (!models.readable) {
        throw Failure{"entry " + std::to_string(models.names.size() + 1) + " of the model list is not readable memory"};
    }
    if (!models.ended) throw Failure{"no null address within " + std::to_string(kMaxModels) + " entries"};
    if (models.names.empty()) throw Failure{"the model list is empty"};
    for (size_t i = 0; i < models.names.size(); ++i) {
        const std::string problem = textProblem(models.names[i], kMaxNameBytes, false);
        if (!problem.empty()) throw Failure{"model " + std::to_string(i + 1) + "'s name " + problem};
        if (models.names[i].text.empty()) throw Failure{"model " + std::to_string(i + 1) + " has an empty name"};
    }
    return {Status::pass, plural(models.names.size(), "model") + ", ended by a null address"};
}

Outcome capabilitiesConsistent(DriverSession &driver) {
    const Capabilities caps = readChecked(driver);
    const std::string summary = "presets " + std::to_string(caps.presets->first) + "-" +
                                std::to_string(caps.presets->last) + ", " + plural(caps.aux.size(), "aux function") +
                                ", " + plural(caps.parameters.size(), "parameter") + ", " +
                                plural(caps.controls.size(), "control");
    if (!caps.warnings.empty()) return {Status::warn, summary + "; but " + caps.warnings.front()};
    return {Status::pass, summary};
}

Outcome iconDecodes(DriverSession &driver) {
    const auto icon = driver.icon();
    if (icon.wroteBesideSize) throw Failure{"pddll_getIcon wrote past the four bytes of its size argument"};
    if (!icon.sizeStored) throw Failure{"pddll_getIcon stored no size"};
    if (icon.address == 0) throw Failure{"the icon is a null address"};
    if (icon.size <= 0 || icon.size > pddll::host::kMaxIconBytes) {
        throw Failure{"implausible stored size " + std::to_string(icon.size)};
    }
    if (!icon.readable) {
        throw Failure{"the stored size is " + std::to_string(icon.size) + " but only " +
                      std::to_string(icon.bytes.size()) + " bytes are readable"};
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(icon.bytes.data());
    const PngChunks chunks = readPngChunks(bytes, icon.bytes.size());
    if (!chunks.end) throw Failure{"the icon is not a sound PNG: " + chunks.problem};
    if (*chunks.end != icon.bytes.size()) {
        throw Failure{"the stored size is " + std::to_string(icon.size) + " but the PNG ends at byte " +
                      std::to_string(*chunks.end)};
    }
    std::string error;
    const auto image = decodePng(bytes, icon.bytes.size(), error);
    if (!image) throw Failure{"the icon does not decode as PNG: " + error};
    if (image->width != 16 || image->height != 16) {
        throw Failure{"the icon is " + std::to_string(image->width) + "x" + std::to_string(image->height) +
                      ", not 16x16"};
    }
    return {Status::pass, "16x16 PNG, " + std::to_string(icon.size) + " bytes"};
}

}  // namespace pddll::host::checks
