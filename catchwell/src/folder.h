#pragma once
// The drop folder: "skiv-promised/<UUID>" in the user's temporary directory, and every file
// operation inside it.
//
// The folder is only used when "skiv-promised" is a real directory owned by the user; each drop
// gets a fresh 0700 directory under a new upper-case UUID. All work inside it goes through the
// directory's descriptor with O_NOFOLLOW: a link planted there is never followed or reported,
// and only regular files count. Names that could leave the folder ("", ".", "..", with "/" or
// NUL) are refused before anything is made.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace catchwell {

// $TMPDIR when it is absolute, else /tmp; no trailing slash.
std::string temp_directory();

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case.
std::string new_uuid();

// A name that stays inside a folder: not empty, ".", "..", and without "/" or NUL.
bool safe_name(std::string_view name) noexcept;

// The path of a file: URL with an empty or "localhost" host, percent-decoded; none for any
// other URL, or when the path is not absolute or holds NUL.
std::optional<std::string> path_of_file_url(std::string_view url);

// The last component of a path ("" for "/" or "").
std::string last_component(std::string_view path);

class DropFolder {
public:
    // Makes a new drop folder; null and the error's description (possibly empty) on failure.
    static std::shared_ptr<DropFolder> make(std::string& why);
    ~DropFolder();
    DropFolder(const DropFolder&) = delete;
    DropFolder& operator=(const DropFolder&) = delete;

    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    // path() + "/" + name.
    [[nodiscard]] std::string child(std::string_view name) const;

    // Nothing at all by that name (a link counts as something).
    [[nodiscard]] bool missing(const std::string& name) const;
    // The size of the regular file by that name; none for anything else or when it is absent.
    [[nodiscard]] std::optional<std::uint64_t> regular_size(const std::string& name) const;
    // Copies the regular file at source to a new file name (O_EXCL, 0600). Empty on success,
    // else the error's description (possibly empty).
    [[nodiscard]] std::optional<std::string> copy_in(const std::string& source, const std::string& name) const;
    // Names of the folder's entries, without "." and "..", in directory order.
    [[nodiscard]] std::vector<std::string> entries() const;
    // Removes the folder and what is in it; links are deleted, never their targets.
    void remove() const;

private:
    DropFolder(std::string path, std::string name, int parent_fd, int fd)
        : path_(std::move(path)), name_(std::move(name)), parent_fd_(parent_fd), fd_(fd) {}
    std::string path_;
    std::string name_;
    int parent_fd_;
    int fd_;
};

}  // namespace catchwell
