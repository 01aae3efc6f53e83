// The regular expression matcher the tests share.
#include "testing/pattern.hpp"

#include <regex>

namespace zeq::test {

struct Pattern::Compiled {
  std::regex expression;
};

Pattern::Pattern(std::string_view expression)
    : compiled_(std::make_unique<const Compiled>(Compiled{std::regex(std::string(expression))})) {}

// Defaulted here because unique_ptr can delete a Compiled only where the type is complete.
Pattern::~Pattern() = default;

std::optional<std::vector<std::string>> Pattern::match(std::string_view text) const {
  std::match_results<std::string_view::const_iterator> groups;
  if (!std::regex_match(text.begin(), text.end(), groups, compiled_->expression)) return std::nullopt;
  std::vector<std::string> result;
  // A group that took no part gives an empty string, which keeps element N at group N: "(a)|(b)"
  // on "b" gives "b", "", "b".
  for (const auto& group : groups) result.push_back(group.str());
  return result;
}

std::vector<std::string> Pattern::find_all(std::string_view text) const {
  std::vector<std::string> result;
  using Matches = std::regex_iterator<std::string_view::const_iterator>;
  // A default-constructed iterator marks the end. The matches point into `text`, so each is copied
  // out as a string.
  for (Matches it(text.begin(), text.end(), compiled_->expression), end; it != end; ++it) result.push_back(it->str());
  return result;
}

std::string Pattern::replace_all(std::string_view text, std::string_view format) const {
  return std::regex_replace(std::string(text), compiled_->expression, std::string(format));
}

}  // namespace zeq::test
