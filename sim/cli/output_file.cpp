#include "sim/cli/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "elf/files.hpp"
#include "sim/cli/host_terminal.hpp"

namespace cli {

namespace {
constexpr std::size_t kBufferSize = 65536;
}  // namespace

OutputFile::Buffer::Buffer(OutputFile& file) : file_(file), space_(kBufferSize) {
    setp(space_.data(), space_.data() + space_.size());
}

int OutputFile::Buffer::flush_out() {
    file_.write_out(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(space_.data(), space_.data() + space_.size());
    return file_.error_ ? -1 : 0;
}

OutputFile::Buffer::int_type OutputFile::Buffer::overflow(int_type c) {
    if (flush_out() != 0) {
        // Nothing more is written once a write has failed; the stream goes
        // on taking what the run writes, and throws it away.
        setp(space_.data(), space_.data() + space_.size());
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

OutputFile::OutputFile(const std::string& path) : path_(path), buffer_(*this), stream_(&buffer_) {
    // A FIFO's open waits for its reader; a stop signal ends that wait.
    for (;;) {
        // A signal just before the open would not break it off.
        if (stop_signal() != 0) throw files::Interrupted(path, "opening");
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        if (errno != EINTR) throw std::runtime_error(path + ": cannot write: " + std::strerror(errno));
    }
}

OutputFile::~OutputFile() { close(); }

void OutputFile::fail(int error) {
    if (!error_) error_ = path_ + ": cannot write: " + std::strerror(error);
}

void OutputFile::write_out(const char* data, std::size_t length) {
    while (length > 0 && !error_ && fd_ >= 0) {
        const ssize_t w = ::write(fd_, data, length);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail(errno);
            return;
        }
        data += w;
        length -= static_cast<std::size_t>(w);
    }
}

void OutputFile::close() {
    if (fd_ < 0) return;
    buffer_.flush_out();
    // A file system may report what it could not store only now.
    if (::close(fd_) != 0) fail(errno);
    fd_ = -1;
}

}  // namespace cli
