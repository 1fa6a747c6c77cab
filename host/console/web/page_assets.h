// The console's page, built into the program from host/console/web/page/ so that
// it works offline and cannot be swapped on disk.
#pragma once

#include <string_view>

namespace pddll::host::console {

struct PageAsset {
    std::string_view path;         // as requested, e.g. "/console.js"
    std::string_view contentType;
    std::string_view body;
};

// The asset served at `path`, or nullptr. "/" is the page itself.
const PageAsset *findPageAsset(std::string_view path);

}  // namespace pddll::host::console
