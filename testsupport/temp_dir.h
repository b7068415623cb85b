#pragma once
// A private folder under $TMPDIR (or /tmp) for one test, removed with everything in it (kept when
// SUITE_KEEP_TEMP is set, to compare the files of two runs).

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    // path() / name, as a string.
    [[nodiscard]] std::string file(std::string_view name) const;
    // Writes bytes to path() / name and returns its path.
    std::string write(std::string_view name, std::string_view bytes) const;
    // Whole contents of a file; empty when it cannot be read.
    [[nodiscard]] static std::string read(const std::filesystem::path& file);

private:
    std::filesystem::path path_;
};

}  // namespace testsupport
