// The JSON forms of zeq-pkg's output. Every document starts with the same
// members: "format" ("zeq-pkg show", "zeq-pkg diff", "zeq-pkg run"),
// "format_version" and the file it describes ("file", or "files" for diff).
// Object keys are the package model's field names in their order
// (physical_tile, memory_size, tile_address, ...), with one name per concept
// across the commands: a physical tile number is "physical_tile" wherever it
// appears (a slice's tile too). Numbers, addresses among them, are JSON
// numbers; segment data is a lower-case hexadecimal string, and segment
// flags come with "flags_text", the letters the text forms show.
//
// The layout, which the tests pin against nlohmann::json's dump(2): two
// spaces of indentation per level, one member or element per line, "{}" and
// "[]" when empty, ": " between a key and its value, and a newline after the
// document. Strings are escaped by that library itself, with U+FFFD in place
// of each invalid UTF-8 sequence (names come from outside), so a document is
// always valid JSON. A document nested in a larger one (the array of several
// packages' documents, main.cpp) has every line after its first indented by
// two more spaces per level, and no final newline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zeq-pkg/output.hpp"

namespace zeq::pkg {

// The version of the documents' layout; it changes when a member changes
// its name or meaning or goes away, not when one is added.
inline constexpr int FORMAT_VERSION = 1;

// Writes one document as it goes: a package of tens of megabytes never
// becomes one tree or one string. The caller opens and closes objects and
// arrays in order; inside an object each value follows its key().
class JsonWriter {
 public:
  // `depth`: how deeply the document is nested in a larger one (1: an element
  // of a top-level array).
  explicit JsonWriter(Output& out, std::size_t depth = 0) : out_(out), depth_(depth) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next member of the open object; its value comes next.
  JsonWriter& key(std::string_view name);

  void value(std::string_view text);
  void value(std::uint64_t number);
  void null();
  // `bytes` as a string of lower-case hexadecimal digits.
  void hex(std::span<const std::uint8_t> bytes);
  // An array of numbers.
  void numbers(std::span<const std::uint32_t> values);
  // An array with one object per element of `range`; `members(json, element)`
  // writes that object's members.
  template <typename Range, typename Members>
  void objects(const Range& range, Members&& members) {
    begin_array();
    for (const auto& element : range) {
      begin_object();
      members(*this, element);
      end_object();
    }
    end_array();
  }

  // {"format": "zeq-pkg COMMAND", "format_version": FORMAT_VERSION, opened
  // and with its first members; the caller adds the file next.
  void begin_document(std::string_view command);
  // Closes the document's object; a newline follows unless it is nested.
  void end_document();

 private:
  // Starts a value where it goes: after its key, or on a line of its own in
  // the open array.
  void start_value();
  void close(char bracket);
  void indent();

  Output& out_;
  std::size_t depth_;
  std::vector<bool> empty_;  // one per open object or array: nothing in it yet
  bool after_key_ = false;
};

// `text` as a JSON string, quoted and escaped as nlohmann::json's dump() writes it.
std::string json_string(std::string_view text);

}  // namespace zeq::pkg
