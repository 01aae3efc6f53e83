// JSON documents in tests, parsed and printed in one place: the parser and the
// printer are the largest part of the document types, and a test file that
// instantiated them itself would compile them again, unoptimised and
// instrumented, in every test program.
#pragma once

#include <iosfwd>
#include <string_view>

#include <nlohmann/json.hpp>

// GoogleTest prints a document through these, found by argument-dependent
// lookup, rather than through the document's own operator<<.
namespace nlohmann {
void PrintTo(const json& document, std::ostream* out);
void PrintTo(const ordered_json& document, std::ostream* out);
}  // namespace nlohmann

namespace zeq::test {

// The document `text` holds; a text that is not JSON throws, which fails the test.
nlohmann::json parse_json(std::string_view text);
// The same, keeping members in the order the text gives them.
nlohmann::ordered_json parse_ordered_json(std::string_view text);

}  // namespace zeq::test
