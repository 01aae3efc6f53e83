// Regular expressions in tests, compiled in one place: <regex> is templates
// through and through, and a test file that used it itself would instantiate
// the matcher again, unoptimised and instrumented, in every test program.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeq::test {

// An ECMAScript regular expression, compiled once when it is made (a test
// keeps one it uses often in a static); an invalid one throws, which fails the
// test.
class Pattern {
 public:
  explicit Pattern(std::string_view expression);
  ~Pattern();

  // The whole match and the capture groups (element 0 is `text`, element N
  // group N) when the expression matches all of `text`; nullopt when it does
  // not.
  std::optional<std::vector<std::string>> match(std::string_view text) const;
  // Every match in `text`, left to right, none overlapping.
  std::vector<std::string> find_all(std::string_view text) const;
  // `text` with every match replaced by `format` ($1 for group 1).
  std::string replace_all(std::string_view text, std::string_view format) const;

 private:
  struct Compiled;
  std::unique_ptr<const Compiled> compiled_;
};

}  // namespace zeq::test
