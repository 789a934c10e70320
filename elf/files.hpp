// Reading a whole file, with the reason in words when it cannot be read.
#pragma once

#include <stdexcept>
#include <string>

namespace files {

// "PATH: no such file", "PATH: is a directory", "PATH: cannot read: the
// system's reason".
class Unreadable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The file's bytes; throws Unreadable.
std::string read(const std::string& path);

}  // namespace files
