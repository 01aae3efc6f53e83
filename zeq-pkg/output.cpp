// Buffered standard output of zeq-pkg.
#include "zeq-pkg/output.hpp"

#include "support/output_file.hpp"

namespace zeq::pkg {

std::expected<void, Error> Output::flush() {
  if (error_) return std::unexpected(*error_);
  if (text_ || buffer_.empty()) return {};
  auto written = write_standard_output(buffer_);
  // Emptied whether or not the write succeeded, so that no later flush sends the same bytes again
  // after part of them went out.
  buffer_.clear();
  if (!written) {
    error_ = written.error();
    return std::unexpected(*error_);
  }
  return {};
}

}  // namespace zeq::pkg
