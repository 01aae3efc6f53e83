// Regular expressions in tests, compiled in one place: <regex> is templates
// through and through, and a test file that used it itself would instantiate
// the matcher again, unoptimised and instrumented, in every test program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeq::test {

// The whole match and the capture groups (element 0 is `text`, element N group
// N) when the ECMAScript regular expression `pattern` matches all of `text`;
// nullopt when it does not.
std::optional<std::vector<std::string>> match(std::string_view text, std::string_view pattern);
// Every match of `pattern` in `text`, left to right, none overlapping.
std::vector<std::string> find_all(std::string_view text, std::string_view pattern);
// `text` with every match of `pattern` replaced by `format` ($1 for group 1).
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view format);

}  // namespace zeq::test
