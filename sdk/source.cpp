// Line splitting and operand parsing for the assembler. Kept free of any
// knowledge of instructions and directives: those belong to the assembler.
#include "sdk/source.hpp"

#include <fmt/format.h>

#include "support/expected.hpp"

namespace zeq::sdk {
namespace {

// Turns assembly text into statements and reads the meaning of single operand texts.
// read_statements cuts the text at newlines and passes each piece to read_line, which drops the
// comment, peels off labels, checks the name and splits the operands. The first bad line ends the
// run, and the statements before it are discarded. Operands stay as text; register_number,
// parse_number and parse_expression interpret such texts separately. The character tests below
// define a name for the label scan, is_name and parse_expression alike, so a change to them
// reaches all three.
bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.' || c == '$'; }

bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// Newline is missing because read_statements has already cut on it. '\r' counts as blank, so a
// line ending in CR LF loses its CR when trimmed.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts the comment off a line; quotes protect comment characters.
std::expected<std::string_view, std::string> strip_comment(std::string_view line) {
  // There is no escape character: each '"' flips the state.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '#') {
      return line.substr(0, i);
    } else if (!quoted && c == '/' && i + 1 < line.size() && line[i + 1] == '/') {
      return line.substr(0, i);
    }
  }
  // Refusing an open quote here means split_operands sees only balanced quotes.
  if (quoted) return std::unexpected(std::string("unterminated string"));
  return line;
}

// Blank text gives an empty list, but otherwise each comma needs an operand on both sides.
std::expected<std::vector<std::string>, std::string> split_operands(std::string_view text) {
  std::vector<std::string> operands;
  text = trim(text);
  if (text.empty()) return operands;
  bool quoted = false;
  std::size_t start = 0;
  // The index runs one past the last character so that the end closes the final operand as a comma
  // would. For "4," the last piece is empty and is refused.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] == '"') quoted = !quoted;
    if (i == text.size() || (!quoted && text[i] == ',')) {
      const auto operand = trim(text.substr(start, i - start));
      if (operand.empty()) return std::unexpected(std::string("empty operand"));
      operands.emplace_back(operand);
      start = i + 1;
    }
  }
  return operands;
}

std::expected<Statement, std::string> read_line(std::string_view raw, std::size_t number) {
  Statement statement;
  statement.line = number;
  ZEQ_TRY_ASSIGN(const auto stripped, strip_comment(raw));
  std::string_view rest = trim(stripped);
  // Leading labels: a name directly followed (blanks allowed) by ':'.
  while (!rest.empty() && name_start(rest.front())) {
    std::size_t end = 1;
    while (end < rest.size() && name_char(rest[end])) ++end;
    std::size_t colon = end;
    while (colon < rest.size() && blank(rest[colon])) ++colon;
    // Without a colon the word is the statement's name, so rest is left whole for the scan below.
    if (colon >= rest.size() || rest[colon] != ':') break;
    statement.labels.emplace_back(rest.substr(0, end));
    rest = trim(rest.substr(colon + 1));
  }
  if (rest.empty()) return statement;
  std::size_t end = 0;
  while (end < rest.size() && !blank(rest[end])) ++end;
  statement.name = std::string(rest.substr(0, end));
  // The word ran up to a blank and may hold any other character; "1abc m0" stops here on 1abc.
  if (!is_name(statement.name)) {
    return std::unexpected(fmt::format("unexpected '{}'", statement.name));
  }
  ZEQ_TRY_ASSIGN(statement.operands, split_operands(rest.substr(end)));
  return statement;
}

}  // namespace

std::expected<std::vector<Statement>, LineError> read_statements(std::string_view text) {
  std::vector<Statement> statements;
  std::size_t number = 0;
  std::size_t start = 0;
  // A final newline opens no further line: "a\n" gives one statement, and empty text gives none.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    auto statement = read_line(text.substr(start, end - start), number);
    if (!statement) return std::unexpected(LineError{number, statement.error()});
    statements.push_back(std::move(*statement));
    start = end + 1;
  }
  return statements;
}

bool is_name(std::string_view text) {
  if (text.empty() || !name_start(text.front())) return false;
  for (char c : text) {
    if (!name_char(c)) return false;
  }
  return true;
}

std::optional<std::uint8_t> register_number(std::string_view text) {
  // The length limit also keeps value at 99 or below, so the sum cannot overflow.
  if (text.size() < 2 || text.size() > 3 || text.front() != 'm') return std::nullopt;
  const auto digits = text.substr(1);
  if (digits.size() == 2 && digits.front() == '0') return std::nullopt;  // no "m05"
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value >= 16) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<std::int64_t> parse_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // A bare "0x" is too short to count as a prefix; it is read as decimal and fails on the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    if (__builtin_mul_overflow(magnitude, base, &magnitude) || __builtin_add_overflow(magnitude, digit, &magnitude)) {
      return std::nullopt;
    }
  }
  // 2^63 fits the unsigned accumulator but is refused here, even after a minus sign, so the
  // conversion and the negation below stay in range.
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto value = static_cast<std::int64_t>(magnitude);
  return negative ? -value : value;
}

std::optional<Expression> parse_expression(std::string_view text) {
  text = trim(text);
  if (auto number = parse_number(text)) return Expression{"", *number};
  std::size_t end = 0;
  while (end < text.size() && name_char(text[end])) ++end;
  const auto symbol = text.substr(0, end);
  // For "4+foo" the scan stops with "4", which is made of name characters but cannot start a name.
  if (!is_name(symbol)) return std::nullopt;
  auto rest = trim(text.substr(end));
  if (rest.empty()) return Expression{std::string(symbol), 0};
  const char sign = rest.front();
  if (sign != '+' && sign != '-') return std::nullopt;
  const auto constant_text = trim(rest.substr(1));
  // The sign is already taken, so "foo+-4" is refused. The constant is therefore never negative,
  // and negating it cannot overflow.
  if (constant_text.empty() || constant_text.front() == '-') return std::nullopt;
  auto constant = parse_number(constant_text);
  if (!constant) return std::nullopt;
  return Expression{std::string(symbol), sign == '-' ? -*constant : *constant};
}

}  // namespace zeq::sdk
