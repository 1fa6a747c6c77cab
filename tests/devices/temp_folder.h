// A folder of a test's own, removed with what is in it (made writable again
// first, for a test that took its write permission away), and the bytes of a file.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace state_test {

class TempFolder {
public:
    TempFolder() {
        namespace fs = std::filesystem;
        std::random_device random;
        // create_directory is false for a name already there: another is drawn.
        do {
            path_ = fs::temp_directory_path() / ("pddll-state-" + std::to_string(random()) + std::to_string(random()));
        } while (!fs::create_directory(path_));
    }
    ~TempFolder() {
        namespace fs = std::filesystem;
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    std::string file(const std::string &name) const { return (path_ / name).string(); }
    const std::filesystem::path &path() const { return path_; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &entry : std::filesystem::directory_iterator(path_)) out.push_back(entry.path().filename().string());
        return out;
    }

private:
    std::filesystem::path path_;
};

inline std::string contentsOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace state_test
