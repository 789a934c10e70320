// Reading a file, with the reason in words when it cannot be read, and never
// more of it than its use needs: a device such as /dev/zero has no end.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace files {

// "PATH: no such file", "PATH: is a directory", "PATH: cannot read: the
// system's reason", "PATH: 20000000 bytes, more than the 16 MiB a script may
// have".
class Unreadable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An open or a read that a signal broke off while the program is to stop
// (see set_stop_check): "PATH", and what was being done with it.
class Interrupted : public std::runtime_error {
  public:
    Interrupted(const std::string& path, const std::string& doing)
        : std::runtime_error(path + ": " + doing + " interrupted"), path_(path), doing_(doing) {}
    const std::string& path() const { return path_; }
    const std::string& doing() const { return doing_; }  // "opening", "reading"

  private:
    std::string path_, doing_;
};

// Whether the program is to stop, for the files opened by path: an open or a
// read that a signal breaks off is retried unless this says so, and then
// throws Interrupted.  A FIFO without its other end blocks the open until a
// signal comes.  Unset, they are always retried.
void set_stop_check(std::function<bool()> stop);

// A file open for reading, in pieces.
class File {
  public:
    explicit File(const std::string& path);  // throws Unreadable, Interrupted
    // One open already (standard input), named `name` in what is said about
    // it, and left open.  A read that a signal breaks off is retried, unless
    // `stop` says the program is to stop: the file then ends there.
    File(int fd, std::string name, std::function<bool()> stop);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Up to `count` more bytes, fewer only at the end of the file.
    std::string read(std::size_t count);
    // Whether nothing is left to read (reads one byte ahead to tell).
    bool at_end();
    // The size of a regular file; nothing for a device, pipe or socket.
    std::optional<std::size_t> size() const { return size_; }
    const std::string& path() const { return path_; }

  private:
    void take_size();

    std::string path_;
    int fd_ = -1;
    bool owned_ = true;
    std::function<bool()> stop_;
    bool stopped_ = false;
    bool by_path_ = false;  // stop_ throws Interrupted
    std::optional<std::size_t> size_;
    std::string ahead_;  // read by at_end(), not yet taken
};

// The whole file, of at most `limit` bytes; `what` names what it is for in
// the refusal of a larger one ("a script").  Throws Unreadable.
std::string read(const std::string& path, std::size_t limit, const std::string& what);
std::string read(File& file, std::size_t limit, const std::string& what);

// The refusal of a file holding more than `limit` bytes.
[[noreturn]] void too_large(const File& file, std::size_t limit, const std::string& what);

}  // namespace files
