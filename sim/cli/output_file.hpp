// A file the run writes (--vcd, --trace-file).  A write error does not stop
// the run, but it is kept, with the file's name and the system's reason, so
// that the run can end by saying its output is incomplete.
#pragma once

#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace cli {

class OutputFile {
  public:
    // Creates or truncates `path`; throws std::runtime_error "PATH: cannot
    // write: the system's reason", or files::Interrupted when a stop signal
    // came while the open waited (a FIFO without its reader).
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Buffered; what cannot be written is counted as an error, not thrown.
    std::ostream& stream() { return stream_; }
    // Writes the rest and closes the file; then error() is final.
    void close();
    // "PATH: cannot write: No space left on device", after the first failure.
    const std::optional<std::string>& error() const { return error_; }

  private:
    class Buffer : public std::streambuf {
      public:
        explicit Buffer(OutputFile& file);
        int flush_out();

      protected:
        int_type overflow(int_type c) override;
        int sync() override { return flush_out(); }

      private:
        OutputFile& file_;
        std::vector<char> space_;
    };
    void write_out(const char* data, std::size_t length);
    void fail(int error);

    std::string path_;
    int fd_ = -1;
    std::optional<std::string> error_;
    Buffer buffer_;
    std::ostream stream_;
};

}  // namespace cli
