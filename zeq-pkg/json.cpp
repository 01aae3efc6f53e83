// The JSON writer; strings go through nlohmann::json, which escapes them.
#include "zeq-pkg/json.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/bytes.hpp"

namespace zeq::pkg {

void JsonWriter::start_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;  // the document itself
  out_.write(empty_.back() ? "\n" : ",\n");
  empty_.back() = false;
  indent();
}

void JsonWriter::close(char bracket) {
  const bool empty = empty_.back();
  empty_.pop_back();
  if (!empty) {
    out_.write("\n");
    indent();
  }
  out_.write(std::string_view(&bracket, 1));
}

// The indentation and the numbers are written as slices, not formatted: a
// run's outputs are up to millions of numbers, a line each, and formatting
// them took most of `run --json`'s time.
void JsonWriter::indent() {
  static constexpr std::string_view SPACES = "                                ";
  for (std::size_t width = 2 * (depth_ + empty_.size()); width != 0;) {
    const std::size_t piece = std::min(width, SPACES.size());
    out_.write(SPACES.substr(0, piece));
    width -= piece;
  }
}

void JsonWriter::begin_object() {
  start_value();
  out_.write("{");
  empty_.push_back(true);
}

void JsonWriter::end_object() { close('}'); }

void JsonWriter::begin_array() {
  start_value();
  out_.write("[");
  empty_.push_back(true);
}

void JsonWriter::end_array() { close(']'); }

JsonWriter& JsonWriter::key(std::string_view name) {
  start_value();
  out_.write(json_string(name));
  out_.write(": ");
  after_key_ = true;
  return *this;
}

void JsonWriter::value(std::string_view text) {
  start_value();
  out_.write(json_string(text));
}

void JsonWriter::value(std::uint64_t number) {
  start_value();
  const fmt::format_int digits(number);
  out_.write(std::string_view(digits.data(), digits.size()));
}

void JsonWriter::null() {
  start_value();
  out_.write("null");
}

void JsonWriter::hex(std::span<const std::uint8_t> bytes) {
  start_value();
  out_.write("\"");
  // A buffer's worth of digits at a time: two a byte.
  constexpr std::size_t CHUNK = Output::BUFFER_SIZE / 2;
  for (std::size_t start = 0; start < bytes.size(); start += CHUNK)
    out_.write(to_hex(bytes.subspan(start, std::min(CHUNK, bytes.size() - start))));
  out_.write("\"");
}

void JsonWriter::numbers(std::span<const std::uint32_t> values) {
  begin_array();
  for (const std::uint32_t value : values) this->value(value);
  end_array();
}

void JsonWriter::begin_document(std::string_view command) {
  begin_object();
  key("format").value(fmt::format("zeq-pkg {}", command));
  key("format_version").value(std::uint64_t{FORMAT_VERSION});
}

void JsonWriter::end_document() {
  end_object();
  if (depth_ == 0) out_.write("\n");
}

std::string json_string(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zeq::pkg
