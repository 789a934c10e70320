#include "elf/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace files {

namespace {

[[noreturn]] void fail(const std::string& path, int error) {
    if (error == ENOENT) throw Unreadable(path + ": no such file");
    if (error == EISDIR) throw Unreadable(path + ": is a directory");
    throw Unreadable(path + ": cannot read: " + std::strerror(error));
}

// "16 MiB" for a whole number of MiB, bytes otherwise.
std::string amount(std::size_t bytes) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::function<bool()>& stop_check() {
    static std::function<bool()> check;
    return check;
}

}  // namespace

void set_stop_check(std::function<bool()> stop) { stop_check() = std::move(stop); }

File::File(const std::string& path) : path_(path), stop_(stop_check()), by_path_(true) {
    for (;;) {
        // A signal just before the open would not break it off.
        if (stop_ && stop_()) throw Interrupted(path, "opening");
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0) break;
        if (errno != EINTR) fail(path, errno);
    }
    take_size();
}

File::File(int fd, std::string name, std::function<bool()> stop)
    : path_(std::move(name)), fd_(fd), owned_(false), stop_(std::move(stop)) {
    take_size();
}

File::~File() {
    if (owned_) ::close(fd_);
}

void File::take_size() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (owned_) ::close(fd_);
        fail(path_, EISDIR);
    }
    if (S_ISREG(st.st_mode)) size_ = static_cast<std::size_t>(st.st_size);
}

std::string File::read(std::size_t count) {
    std::string bytes = std::move(ahead_);
    ahead_.clear();
    if (bytes.size() > count) {
        ahead_ = bytes.substr(count);
        bytes.resize(count);
    }
    char buf[65536];
    while (bytes.size() < count && !stopped_) {
        if (by_path_ && stop_ && stop_()) throw Interrupted(path_, "reading");
        const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, count - bytes.size()));
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) {
                stopped_ = stop_ && stop_();
                if (stopped_ && by_path_) throw Interrupted(path_, "reading");
                continue;
            }
            fail(path_, errno);
        }
        bytes.append(buf, static_cast<std::size_t>(got));
    }
    return bytes;
}

bool File::at_end() {
    if (ahead_.empty()) ahead_ = read(1);
    return ahead_.empty();
}

void too_large(const File& file, std::size_t limit, const std::string& what) {
    const std::string most = "the " + amount(limit) + " " + what + " may have";
    if (file.size()) throw Unreadable(file.path() + ": " + std::to_string(*file.size()) + " bytes, more than " + most);
    throw Unreadable(file.path() + ": more than " + most);
}

std::string read(const std::string& path, std::size_t limit, const std::string& what) {
    File file(path);
    return read(file, limit, what);
}

std::string read(File& file, std::size_t limit, const std::string& what) {
    // A regular file says its size: no need to read what is refused.
    if (file.size() && *file.size() > limit) too_large(file, limit, what);
    std::string bytes = file.read(limit);
    if (!file.at_end()) too_large(file, limit, what);
    return bytes;
}

}  // namespace files
