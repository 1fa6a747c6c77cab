// Walking a driver's model list, which ends with a null address: bounded, so
// a list without one cannot run away.
#pragma once

#include <cstddef>
#include <optional>

namespace ptzhost {

inline constexpr size_t kMaxModels = 64;

// The names before the null address; nothing when there is none within
// kMaxModels entries.
inline std::optional<size_t> modelCount(const char *const *models) {
    for (size_t i = 0; i < kMaxModels; ++i) {
        if (models[i] == nullptr) return i;
    }
    return std::nullopt;
}

}  // namespace ptzhost
