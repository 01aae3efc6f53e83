// The regular expression matcher the tests share.
#include "testing/pattern.hpp"

#include <regex>

namespace zeq::test {

std::optional<std::vector<std::string>> match(std::string_view text, std::string_view pattern) {
  const std::regex expression{std::string(pattern)};
  std::match_results<std::string_view::const_iterator> groups;
  if (!std::regex_match(text.begin(), text.end(), groups, expression)) return std::nullopt;
  std::vector<std::string> result;
  for (const auto& group : groups) result.push_back(group.str());
  return result;
}

std::vector<std::string> find_all(std::string_view text, std::string_view pattern) {
  const std::regex expression{std::string(pattern)};
  std::vector<std::string> result;
  using Matches = std::regex_iterator<std::string_view::const_iterator>;
  for (Matches it(text.begin(), text.end(), expression), end; it != end; ++it) result.push_back(it->str());
  return result;
}

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view format) {
  const std::regex expression{std::string(pattern)};
  return std::regex_replace(std::string(text), expression, std::string(format));
}

}  // namespace zeq::test
