// The driver's description in the shape the console's page reads
// (Backend::driverJson), from what the host has read of the driver.
#pragma once

#include "descriptors/capabilities.h"

#include <string>
#include <string_view>
#include <vector>

namespace pddll::host::console {

// {"models":[...],"icon":"<base64>","capabilities":{"presets":{"first","last"}|null,
//  "aux":[{"name","index"}],"parameters":[{"name","default"}],
//  "controls":[{"id","label"|null,"type","x","y","choices":[{"key","text"}]}]}}
// The driver's texts are escaped here; the page still renders them as text.
std::string driverJson(const std::vector<std::string> &models, std::string_view iconPng,
                       const Capabilities &capabilities);

std::string base64(std::string_view bytes);

}  // namespace pddll::host::console
