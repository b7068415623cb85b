/*
 * Makes one unique folder per TempDir with mkdtemp under TMPDIR (or /tmp when unset or empty),
 * writes and reads whole files in it by name, and removes it with all contents on destruction. The
 * folder is kept when SUITE_KEEP_TEMP is set to a value that is neither empty nor starting with
 * '0'.
 */
#include "testsupport/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/suite-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy rather
    // than the string's own buffer.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    path_ = buf.data();
}

TempDir::~TempDir() {
    // SUITE_KEEP_TEMP=1 leaves every folder in place, so that a run's renders can be compared
    // with another's (hash the files under TMPDIR).
    const char* keep = std::getenv("SUITE_KEEP_TEMP");
    if (keep != nullptr && *keep != '\0' && *keep != '0') {
        return;
    }
    // The error_code overload makes a failed removal silent instead of throwing from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return (path_ / name).string(); }

std::string TempDir::write(std::string_view name, std::string_view bytes) const {
    const std::string p = file(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
}

std::string TempDir::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace testsupport
