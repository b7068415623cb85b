/*
 * Makes and works one folder per drop under the temporary directory. make() creates
 * "skiv-promised" when absent, opens it with O_NOFOLLOW, checks through that descriptor that it is
 * a directory owned by the effective user, then creates and opens a 0700 subdirectory named by a
 * fresh UUID. The DropFolder keeps both descriptors until it is destroyed, and every later lookup,
 * copy, listing and removal goes through them with *at calls that do not follow links. The free
 * helpers turn file: URLs into absolute paths and vet names before anything is made.
 */
#include "folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

namespace catchwell {

std::string temp_directory() {
    const char* env = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR gives /tmp; "/var/tmp//" becomes "/var/tmp", while "/"
    // alone is kept.
    std::string dir = (env != nullptr && env[0] == '/') ? env : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    return dir;
}

std::string new_uuid() {
    uuid_t id;
    uuid_generate(id);
    // 36 characters of text plus the terminating NUL.
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
}

bool safe_name(std::string_view name) noexcept {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each "%XX" becomes one byte, so "a%20b" gives "a b"; a '%' without two hex digits after it, as
// in "x%2", refuses the whole input.
std::optional<std::string> percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) {
            return std::nullopt;
        }
        const int hi = hex_value(in[i + 1]);
        const int lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // Sizes are compared first, so strncasecmp never reads past the shorter view.
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::optional<std::string> path_of_file_url(std::string_view url) {
    if (url.size() < 5 || !iequals(url.substr(0, 5), "file:")) {
        return std::nullopt;
    }
    std::string_view rest = url.substr(5);
    // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the path.
    if (const auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) {
        rest = rest.substr(0, cut);
    }
    if (rest.substr(0, 2) == "//") {
        rest = rest.substr(2);
        const auto slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !iequals(host, "localhost")) {
            return std::nullopt;
        }
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    auto path = percent_decode(rest);
    // Checked after decoding, so "%00" and a relative form such as "file:a" are both refused.
    if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return path;
}

std::string last_component(std::string_view path) {
    // "/a/b/" gives "b"; "/" keeps its slash, and rfind then finds it at 0, so the result is "".
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return std::string(name);
}

std::shared_ptr<DropFolder> DropFolder::make(std::string& why) {
    why.clear();
    const std::string temp = temp_directory();
    const std::string base = temp + "/skiv-promised";
    // An existing base is accepted here and checked through its descriptor below.
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
        why = std::strerror(errno);
        return nullptr;
    }
    // Opened without following a link, then checked through the descriptor: what is checked is
    // what is used.
    const int parent = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) {
        return nullptr;  // a link or not a directory: no reason worth showing the user
    }
    struct stat st {};
    if (::fstat(parent, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(parent);
        return nullptr;
    }
    const std::string name = new_uuid();
    // Created relative to the checked descriptor, so the directory made is inside the one that
    // passed the checks.
    if (::mkdirat(parent, name.c_str(), 0700) != 0) {
        why = std::strerror(errno);
        ::close(parent);
        return nullptr;
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        ::close(parent);
        return nullptr;
    }
    // The object owns both descriptors and closes them on destruction; the folder on disk stays
    // until remove().
    return std::shared_ptr<DropFolder>(new DropFolder(base + "/" + name, name, parent, fd));
}

DropFolder::~DropFolder() {
    ::close(fd_);
    ::close(parent_fd_);
}

std::string DropFolder::child(std::string_view name) const { return path_ + "/" + std::string(name); }

bool DropFolder::missing(const std::string& name) const {
    struct stat st {};
    // Only ENOENT counts as missing; any other failure, such as EACCES, answers false.
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

std::optional<std::uint64_t> DropFolder::regular_size(const std::string& name) const {
    if (!safe_name(name)) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> DropFolder::copy_in(const std::string& source, const std::string& name) const {
    if (!safe_name(name)) {
        // An empty string, unlike nullopt, reports failure with no reason to show.
        return std::string();
    }
    // O_NONBLOCK: a FIFO at the source must not hold the queue; it is refused below.
    const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) {
        return std::string(std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return std::string();
    }
    // O_EXCL makes an existing entry of that name, a link included, fail rather than be written
    // through.
    const int out = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return std::string(std::strerror(error));
    }
    std::vector<char> buffer(1 << 16);
    int error = 0;
    // Reads and writes interrupted by a signal are retried, and a short write continues from where
    // it stopped.
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                error = errno;
                break;
            }
            done += w;
        }
        if (error != 0) break;
    }
    ::close(in);
    // A failing close of the copy counts as a failure unless an earlier error is already kept.
    if (::close(out) != 0 && error == 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlinkat(fd_, name.c_str(), 0);  // never leave half a file to be reported later
        return std::string(std::strerror(error));
    }
    return std::nullopt;
}

std::vector<std::string> DropFolder::entries() const {
    std::vector<std::string> names;
    // A second descriptor is handed to fdopendir, because closedir closes it and fd_ must stay
    // open.
    const int dup = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) {
        return names;
    }
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
        ::close(dup);
        return names;
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") {
            names.emplace_back(n);
        }
    }
    ::closedir(dir);
    return names;
}

namespace {
// Empties the directory open at fd; subdirectories are entered without following links.
void empty_directory(int fd) {
    const int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return;
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
        ::close(dup);
        return;
    }
    // Names are gathered and the stream closed before anything is unlinked, so deletions never run
    // while readdir is walking.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    for (const auto& n : names) {
        struct stat st {};
        // An entry that vanished meanwhile is skipped; it is examined without following a link, so
        // a link is unlinked, never entered.
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // Failures to open, empty or unlink are ignored; a directory left non-empty then
            // simply fails to be removed.
            const int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                empty_directory(sub);
                ::close(sub);
            }
            ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, n.c_str(), 0);
        }
    }
}
}  // namespace

void DropFolder::remove() const {
    // The folder is emptied through its own descriptor, then its name is removed from the parent;
    // both descriptors stay open until destruction.
    empty_directory(fd_);
    ::unlinkat(parent_fd_, name_.c_str(), AT_REMOVEDIR);
}

}  // namespace catchwell
