// The assembly source reader: splits ZEQ21 assembly text into statements
// (labels, a directive or instruction name, raw operand texts) and parses the
// operand forms (registers, numbers, symbol expressions).
//
// Syntax accepted:
//   - `#` or `//` start a comment that runs to the end of the line (outside a
//     double-quoted string). `;` is not a comment and not a separator.
//   - Any number of labels `name:` may start a line.
//   - Names: a letter, `_`, `.` or `$`, then letters, digits, `_`, `.`, `$`.
//   - Operands are separated by commas.
//   - Numbers: decimal or 0x hexadecimal, with an optional leading `-`.
//   - Symbol expressions: `sym`, `sym+N` or `sym-N` (blanks allowed around
//     the sign).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zeq::sdk {

// One statement of the source: every line yields one, even an empty one.
struct Statement {
  std::size_t line = 0;               // 1-based line number
  std::vector<std::string> labels;    // labels defined at the start of the line
  std::string name;                   // mnemonic or directive (with its dot); may be empty
  std::vector<std::string> operands;  // trimmed operand texts
};

// A problem found in one line; the assembler adds the file name.
struct LineError {
  std::size_t line = 0;
  std::string message;
};

// A number, or a symbol plus a constant.
struct Expression {
  std::string symbol;      // empty for a plain number
  std::int64_t value = 0;  // the number, or the constant added to the symbol
};

std::expected<std::vector<Statement>, LineError> read_statements(std::string_view text);

bool is_name(std::string_view text);

// "m0".."m15" give 0..15; anything else is not a register.
std::optional<std::uint8_t> register_number(std::string_view text);

// Parses a decimal or 0x hexadecimal number with an optional leading '-'.
// Magnitudes above 2^63 - 1 are refused.
std::optional<std::int64_t> parse_number(std::string_view text);

// A number, `sym`, `sym+N` or `sym-N`; nullopt when the text is neither.
std::optional<Expression> parse_expression(std::string_view text);

}  // namespace zeq::sdk
