// What a zeq-pkg command writes to standard output, buffered: a run's trace
// and large output values go out as they are formatted, in bounded memory,
// instead of as one string at the end. A write that fails is kept as the
// command's error and everything after it is dropped, so a command can test
// failed() to stop early (a trace to a full disk) and main reports it.
#pragma once

#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "support/error.hpp"

namespace zeq::pkg {

class Output {
 public:
  // Bytes collected before they are written to standard output.
  static constexpr std::size_t BUFFER_SIZE = 64 << 10;

  // Writes to standard output.
  Output() = default;
  // Collects everything into `text` (used by tests).
  explicit Output(std::string& text) : text_(&text) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void write(std::string_view text) {
    if (error_) return;
    target().append(text);
    if (!text_ && buffer_.size() >= BUFFER_SIZE) flush();
  }

  template <typename... Args>
  void print(fmt::format_string<Args...> format, Args&&... args) {
    if (error_) return;
    fmt::format_to(std::back_inserter(target()), format, std::forward<Args>(args)...);
    if (!text_ && buffer_.size() >= BUFFER_SIZE) flush();
  }

  bool failed() const { return error_.has_value(); }

  // Writes out what is buffered. The error is "write standard output" with
  // the system's error as its cause; it stays the error of every later call.
  std::expected<void, Error> flush();

 private:
  std::string& target() { return text_ ? *text_ : buffer_; }

  std::string buffer_;
  std::string* text_ = nullptr;
  std::optional<Error> error_;
};

}  // namespace zeq::pkg
