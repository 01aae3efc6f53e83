// Two-pass assembly of ZEQ21 source into sections, symbols and relocations.
// Pass 1 validates and lays out; pass 2 encodes. Operand values are checked in
// pass 1 with messages of our own; the codegen encoders then build every word
// so that assembler and code generator can never disagree on a layout.
#include "sdk/assembler.hpp"

#include <array>
#include <map>

#include <fmt/format.h>

#include "codegen/encoder.hpp"
#include "device/zeq21.hpp"
#include "sdk/source.hpp"
#include "support/bytes.hpp"
#include "support/expected.hpp"

namespace zeq::sdk {
namespace {

// Turns the text of one source into section bytes, symbols and relocations. run hands the parsed
// statements to directive or instruction, which check operands, grow the current section through
// reserve and, for code and .word, queue an Item with its offset. finish_symbols then settles the
// bindings, Progbits sections get zeroed buffers of their final size, and encode fills in the
// queued items. That order matters because a label may be used before it is defined or declared
// global. Positions in assembly_ are kept as indices, line_ supplies the line for error messages,
// and the first error ends the run.
enum class Form { Br, Put, Setzi, Add, Shl, Brz, Call, Ld32, St32 };

// One row per mnemonic. The operand count is checked before any operand is indexed, so it must
// cover the highest index that instruction() uses for the form; syntax is only quoted in error
// messages.
struct FormInfo {
  std::string_view mnemonic;
  Form form;
  std::string_view syntax;
  std::size_t operands;
};

// Rows are found by mnemonic, so their order is free. Queued instructions keep pointers to these
// rows until pass 2, which works because the table has static storage.
constexpr std::array<FormInfo, 9> FORMS{{
    {"br", Form::Br, "mR", 1},
    {"put", Form::Put, "SPECIAL, mR", 2},
    {"setzi", Form::Setzi, "mR, IMM", 2},
    {"add", Form::Add, "mD, mS, IMM", 3},
    {"shl", Form::Shl, "mD, mS, IMM", 3},
    {"brz", Form::Brz, "mR, TARGET", 2},
    {"call", Form::Call, "mR, TARGET", 2},
    {"ld32", Form::Ld32, "mD, mBASE, mDELTA, OFFSET", 4},
    {"st32", Form::St32, "mS, mBASE, mDELTA, OFFSET", 4},
}};

struct Instruction {
  // Set before the instruction is queued; encode dereferences it without a null check.
  const FormInfo* info = nullptr;
  std::array<std::uint8_t, 3> registers{};  // in operand order
  // An empty symbol means a plain number. Otherwise the value is the offset added to the symbol,
  // as in x+4.
  Expression value;                         // SPECIAL, IMM, TARGET or OFFSET
};

// Something pass 2 has to encode: an instruction or the values of a .word.
struct Item {
  // Kept so that errors raised in pass 2 still name the source line.
  std::size_t line = 0;
  std::size_t section = 0;
  // Start of the bytes reserved in pass 1. Pass 2 writes there and never moves anything.
  std::uint32_t offset = 0;
  // When this is empty the item is a .word and the words field holds its values.
  std::optional<Instruction> instruction;
  std::vector<Expression> words;
};

// What pass 1 knows of a symbol beyond the output record.
struct SymbolState {
  // 0 means not defined yet, so statement lines have to be numbered from 1.
  std::size_t defined_line = 0;
  bool declared_global = false;
  bool declared_local = false;
  // Line of the first binding directive for the name, used to report a local symbol that is never
  // defined.
  std::size_t declared_line = 0;
};

// Holds the state of a single assembly. A failed step returns its error at once, so partly updated
// state is never handed out.
class Assembler {
 public:
  explicit Assembler(std::string_view source_name) { assembly_.source_name = source_name; }

  SdkResult<Assembly> run(std::string_view text) {
    auto statements = read_statements(text);
    if (!statements) return fail(statements.error().line, statements.error().message);
    for (const auto& statement : *statements) {
      line_ = statement.line;
      // Labels are placed before the statement they share takes effect. With 4 bytes in the
      // section, "x: .align 8" gives x the offset 4, not 8, and a label in front of .data belongs
      // to the section that was current before.
      for (const auto& label : statement.labels) ZEQ_TRY(define_label(label));
      if (statement.name.empty()) continue;
      ZEQ_TRY(statement.name.front() == '.' ? directive(statement) : instruction(statement));
    }
    // Must run before encoding: relocate chooses between symbol and section by the final binding,
    // and a .globl may come after the uses of its name.
    ZEQ_TRY(finish_symbols());
    for (auto& section : assembly_.sections) {
      // Sizes are final only now. The zero fill also supplies the contents of .zero, the .align
      // padding and the .word slots that hold symbols, none of which pass 2 stores.
      if (section.type == SectionType::Progbits) section.bytes.assign(section.size, 0);
    }
    for (const auto& item : items_) {
      line_ = item.line;
      ZEQ_TRY(encode(item));
    }
    // Moves the result out, so an Assembler serves one run only.
    return std::move(assembly_);
  }

 private:
  std::unexpected<SdkError> fail(std::size_t line, const std::string& message) const {
    return sdk_error(SdkErrorKind::Source, fmt::format("{}:{}: {}", assembly_.source_name, line, message));
  }
  std::unexpected<SdkError> fail(const std::string& message) const { return fail(line_, message); }

  // --- symbols -------------------------------------------------------------

  std::size_t symbol_index(const std::string& name) {
    // The size before insertion is the index the new symbol is about to get. Symbols and states_
    // must grow together, since one index serves both.
    auto [it, inserted] = symbol_by_name_.try_emplace(name, assembly_.symbols.size());
    if (inserted) {
      Symbol symbol;
      symbol.name = name;
      symbol.in_symbol_table = !name.starts_with(".L");
      assembly_.symbols.push_back(std::move(symbol));
      states_.emplace_back();
    }
    return it->second;
  }

  SdkResult<void> check_symbol_name(const std::string& name) {
    // A name such as m3 would be ambiguous as an operand, so it is refused wherever a symbol can
    // be introduced.
    if (register_number(name)) {
      return fail(fmt::format("register name '{}' cannot be used as a symbol", name));
    }
    return {};
  }

  SdkResult<void> define_label(const std::string& name) {
    ZEQ_TRY(check_symbol_name(name));
    // Opens .text if no section is current, so a label can be the first thing in a source.
    ZEQ_TRY_ASSIGN(const auto section, current_section());
    const auto index = symbol_index(name);
    // Taken after symbol_index, which may grow states_ and would leave an earlier reference
    // dangling.
    auto& state = states_[index];
    if (state.defined_line != 0) {
      return fail(fmt::format("duplicate label '{}' (first defined at line {})", name, state.defined_line));
    }
    state.defined_line = line_;
    auto& symbol = assembly_.symbols[index];
    symbol.section = section;
    // The current size is the offset of whatever comes next. A label at the very end of a section
    // therefore equals the section's size.
    symbol.value = assembly_.sections[section].size;
    return {};
  }

  // Settles what only the whole source can tell. Afterwards a symbol with Local binding always has
  // a section, because undefined names have become Global or have been reported.
  SdkResult<void> finish_symbols() {
    for (std::size_t i = 0; i < assembly_.symbols.size(); ++i) {
      auto& symbol = assembly_.symbols[i];
      const auto& state = states_[i];
      // Reported at the declaration, since there is no definition to point to and line_ has moved
      // on to the last statement.
      if (state.declared_local && state.defined_line == 0) {
        return fail(state.declared_line, fmt::format("local symbol '{}' is never defined", symbol.name));
      }
      // Undefined names are left to the linker, which needs them global.
      if (state.declared_global || state.defined_line == 0) {
        symbol.binding = Binding::Global;
        // Needed for names starting with .L, which symbol_index left out of the table: once
        // global, they are named by relocations and must be present.
        symbol.in_symbol_table = true;
      }
    }
    return {};
  }

  // --- sections ------------------------------------------------------------

  SdkResult<std::size_t> current_section() {
    if (!current_) {
      ZEQ_TRY(open_section(".text", SectionType::Progbits, SECTION_ALLOC | SECTION_EXEC, true));
    }
    return *current_;
  }

  // Makes a section current, creating it if the name is new. A reopened section keeps its size, so
  // further contents are appended after the earlier ones.
  SdkResult<void> open_section(const std::string& name, SectionType type, std::uint32_t flags, bool explicit_flags) {
    // These names belong to the tables of the object file itself and would clash with a section
    // from the source.
    if (name == ".symtab" || name == ".strtab" || name == ".shstrtab" || name.starts_with(".rela")) {
      return fail(fmt::format("section name '{}' is reserved", name));
    }
    for (std::size_t i = 0; i < assembly_.sections.size(); ++i) {
      auto& section = assembly_.sections[i];
      if (section.name != name) continue;
      // Without explicit flags the existing ones stand. After .data, whose flags are 3, a bare
      // ".section .data" reopens it, while the flags "a" give 2 and are refused.
      if (explicit_flags && (section.flags != flags || section.type != type)) {
        return fail(fmt::format("section '{}' reopened with different flags or type", name));
      }
      current_ = i;
      return {};
    }
    Section section;
    section.name = name;
    section.type = type;
    section.flags = flags;
    assembly_.sections.push_back(std::move(section));
    current_ = assembly_.sections.size() - 1;
    return {};
  }

  // Grows the current section by `count` bytes.
  SdkResult<std::uint32_t> reserve(std::uint64_t count) {
    ZEQ_TRY_ASSIGN(const auto index, current_section());
    auto& section = assembly_.sections[index];
    std::uint64_t end = 0;
    // The sum is formed in 64 bits and checked before it is narrowed. From 0xFFFFFC, 4 more bytes
    // reach the limit of 0x1000000 exactly and are accepted; 8 are not.
    if (__builtin_add_overflow(std::uint64_t{section.size}, count, &end) || end > SECTION_SIZE_LIMIT) {
      return fail(fmt::format("section '{}' grows beyond {} bytes", section.name, SECTION_SIZE_LIMIT));
    }
    const auto offset = section.size;
    section.size = static_cast<std::uint32_t>(end);
    return offset;
  }

  // --- directives ----------------------------------------------------------

  SdkResult<void> expect_operands(const Statement& s, std::size_t count, std::string_view syntax) {
    if (s.operands.size() != count) {
      return fail(fmt::format("'{}' expects {} operand{} ({}), got {}", s.name, count, count == 1 ? "" : "s", syntax,
                              s.operands.size()));
    }
    return {};
  }

  SdkResult<std::int64_t> number(const std::string& text, std::string_view what) {
    auto value = parse_number(text);
    if (!value) return fail(fmt::format("{} must be a number, got '{}'", what, text));
    return *value;
  }

  SdkResult<void> directive(const Statement& s) {
    const auto& name = s.name;
    if (name == ".text" || name == ".data" || name == ".bss") {
      ZEQ_TRY(expect_operands(s, 0, "no operands"));
      const bool bss = name == ".bss";
      // Yields alloc+exec (6) for .text and alloc+write (3) for .data and .bss. They are passed as
      // explicit, so a section of that name opened earlier with other flags is reported.
      const std::uint32_t flags = SECTION_ALLOC | (name == ".text" ? SECTION_EXEC : SECTION_WRITE);
      return open_section(name, bss ? SectionType::Nobits : SectionType::Progbits, flags, true);
    }
    if (name == ".section") return section_directive(s);
    if (name == ".globl" || name == ".global" || name == ".local") return binding_directive(s);
    if (name == ".type") return type_directive(s);
    if (name == ".align") return align_directive(s);
    if (name == ".word") return word_directive(s);
    if (name == ".zero") {
      ZEQ_TRY(expect_operands(s, 1, "N"));
      ZEQ_TRY_ASSIGN(const auto count, number(s.operands[0], "'.zero' size"));
      // Checked before the cast, which would turn -1 into a huge unsigned count. A count of 0 is
      // accepted and adds nothing.
      if (count < 0) return fail(fmt::format("'.zero' size {} is negative", count));
      // Only the size grows, so .zero works in sections without contents too, unlike .word and
      // instructions.
      ZEQ_TRY(reserve(static_cast<std::uint64_t>(count)));
      return {};
    }
    return fail(fmt::format("unknown directive '{}'", name));
  }

  SdkResult<void> section_directive(const Statement& s) {
    if (s.operands.empty() || s.operands.size() > 3) {
      return fail(fmt::format("'.section' expects NAME[, \"FLAGS\"[, @TYPE]], got {} operands", s.operands.size()));
    }
    const auto& name = s.operands[0];
    if (!is_name(name)) return fail(fmt::format("bad section name '{}'", name));
    // Defaults go by prefix, so .text.foo is treated like .text. Other names start as Progbits
    // with no flags.
    SectionType type = name.starts_with(".bss") ? SectionType::Nobits : SectionType::Progbits;
    std::uint32_t flags = 0;
    if (name.starts_with(".text")) flags = SECTION_ALLOC | SECTION_EXEC;
    if (name.starts_with(".data") || name.starts_with(".bss")) flags = SECTION_ALLOC | SECTION_WRITE;
    if (name.starts_with(".rodata")) flags = SECTION_ALLOC;
    const bool explicit_flags = s.operands.size() >= 2;
    if (explicit_flags) {
      const auto& text = s.operands[1];
      // The size test rejects a lone quote, which would otherwise match as both the opening and
      // the closing one.
      if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return fail(fmt::format("section flags must be a quoted string, got '{}'", text));
      }
      // A flag string replaces the defaults of the name instead of adding to them: .data with "a"
      // is not writable, and an empty string leaves no flags.
      flags = 0;
      for (char c : std::string_view(text).substr(1, text.size() - 2)) {
        if (c == 'a') {
          flags |= SECTION_ALLOC;
        } else if (c == 'w') {
          flags |= SECTION_WRITE;
        } else if (c == 'x') {
          flags |= SECTION_EXEC;
        } else {
          return fail(fmt::format("unknown section flag '{}'", c));
        }
      }
    }
    if (s.operands.size() == 3) {
      const auto& text = s.operands[2];
      if (text == "@progbits") {
        type = SectionType::Progbits;
      } else if (text == "@nobits") {
        type = SectionType::Nobits;
      } else {
        return fail(fmt::format("unknown section type '{}'", text));
      }
    }
    // A type left out here is the default of the name, and it is still compared on reopening when
    // flags are given.
    return open_section(name, type, flags, explicit_flags);
  }

  // Only records the declaration; finish_symbols applies it. The directive may therefore stand
  // before or after the label, and repeating the same one is harmless.
  SdkResult<void> binding_directive(const Statement& s) {
    if (s.operands.empty()) return fail(fmt::format("'{}' expects at least one symbol", s.name));
    const bool global = s.name != ".local";
    for (const auto& name : s.operands) {
      if (!is_name(name)) return fail(fmt::format("bad symbol name '{}'", name));
      ZEQ_TRY(check_symbol_name(name));
      auto& state = states_[symbol_index(name)];
      if (global ? state.declared_local : state.declared_global) {
        return fail(fmt::format("symbol '{}' declared both global and local", name));
      }
      (global ? state.declared_global : state.declared_local) = true;
      if (state.declared_line == 0) state.declared_line = line_;
    }
    return {};
  }

  SdkResult<void> type_directive(const Statement& s) {
    ZEQ_TRY(expect_operands(s, 2, "NAME, @function|@object"));
    const auto& name = s.operands[0];
    if (!is_name(name)) return fail(fmt::format("bad symbol name '{}'", name));
    ZEQ_TRY(check_symbol_name(name));
    SymbolType type = SymbolType::NoType;
    if (s.operands[1] == "@function") {
      type = SymbolType::Function;
    } else if (s.operands[1] == "@object") {
      type = SymbolType::Object;
    } else {
      return fail(fmt::format("unknown symbol type '{}'", s.operands[1]));
    }
    // Creates the symbol if it is new, so a .type for a name that is never defined yields an
    // undefined global. A later .type for the same name wins.
    assembly_.symbols[symbol_index(name)].type = type;
    return {};
  }

  SdkResult<void> align_directive(const Statement& s) {
    ZEQ_TRY(expect_operands(s, 1, "N"));
    ZEQ_TRY_ASSIGN(const auto alignment, number(s.operands[0], "'.align' alignment"));
    // A power of two shares no bit with the number below it: 8 & 7 is 0, but 6 & 5 is 4. The range
    // test comes first and excludes 0, which would pass the bit test.
    if (alignment < 1 || alignment > ALIGNMENT_LIMIT || (alignment & (alignment - 1)) != 0) {
      return fail(fmt::format("alignment {} is not a power of two from 1 to {}", alignment, ALIGNMENT_LIMIT));
    }
    ZEQ_TRY_ASSIGN(const auto index, current_section());
    auto& section = assembly_.sections[index];
    const auto mask = static_cast<std::uint32_t>(alignment) - 1;
    // Bytes to the next multiple, by unsigned wraparound. For size 10 and alignment 8, -10 & 7 is
    // 6, giving 16; for size 16 it is 0.
    const std::uint32_t padding = (0u - section.size) & mask;
    // Only ever raised, so the section start satisfies the strictest .align in it. An .align 2
    // still pads to 2 but leaves the initial 4 in place.
    if (section.alignment < alignment) section.alignment = static_cast<std::uint32_t>(alignment);
    ZEQ_TRY(reserve(padding));
    return {};
  }

  // Parses an operand that may be a number or a symbol with an offset. Range checks on numbers are
  // left to the caller, since the limits differ by use.
  SdkResult<Expression> symbolic(const std::string& text, std::string_view what) {
    if (register_number(text)) {
      return fail(fmt::format("{} must be a number or symbol, got register '{}'", what, text));
    }
    auto expression = parse_expression(text);
    if (!expression) return fail(fmt::format("bad {} '{}'", what, text));
    if (!expression->symbol.empty()) {
      ZEQ_TRY(check_symbol_name(expression->symbol));
      // Also guarantees that the lookup in relocate finds the name, even if no label ever defines
      // it.
      symbol_index(expression->symbol);  // records first appearance
    }
    return *expression;
  }

  // Keeps encoded data out of Nobits sections, whose byte buffer stays empty, so a store there
  // would write out of bounds. It also makes sure a section is current.
  SdkResult<void> no_contents(std::string_view what) {
    ZEQ_TRY_ASSIGN(const auto index, current_section());
    const auto& section = assembly_.sections[index];
    if (section.type == SectionType::Nobits) {
      return fail(fmt::format("{} in section '{}', which has no contents", what, section.name));
    }
    return {};
  }

  SdkResult<void> word_directive(const Statement& s) {
    if (s.operands.empty()) return fail("'.word' expects at least one value");
    ZEQ_TRY(no_contents("'.word'"));
    Item item;
    item.line = line_;
    for (const auto& text : s.operands) {
      ZEQ_TRY_ASSIGN(auto value, symbolic(text, "'.word' value"));
      // Accepts signed and unsigned spellings of 32 bits, so -1 and 4294967295 both store
      // 0xFFFFFFFF. With a symbol, the value is an addend and relocate checks it.
      if (value.symbol.empty() && (value.value < INT32_MIN || value.value > UINT32_MAX)) {
        return fail(fmt::format("'.word' value {} does not fit 32 bits", value.value));
      }
      item.words.push_back(std::move(value));
    }
    std::uint64_t size = 0;
    if (__builtin_mul_overflow(std::uint64_t{item.words.size()}, 4u, &size)) {
      return fail("'.word' list too long");
    }
    // The values share one reservation and follow each other by 4 bytes: three values reserved at
    // offset 8 go to 8, 12 and 16.
    ZEQ_TRY_ASSIGN(item.offset, reserve(size));
    // current_ is set because no_contents above went through current_section.
    item.section = *current_;
    items_.push_back(std::move(item));
    return {};
  }

  // --- instructions --------------------------------------------------------

  SdkResult<std::uint8_t> reg(const std::string& text) {
    auto number = register_number(text);
    if (!number) return fail(fmt::format("bad register '{}' (expected m0..m15)", text));
    return *number;
  }

  // A plain number in [low, high].
  SdkResult<Expression> ranged(const FormInfo& info, const std::string& text, std::string_view what, std::int64_t low,
                               std::int64_t high) {
    auto value = parse_number(text);
    if (!value) {
      return fail(fmt::format("{} {} must be a number, got '{}'", info.mnemonic, what, text));
    }
    if (*value < low || *value > high) {
      return fail(fmt::format("{} {} {} is out of range {}..{}", info.mnemonic, what, *value, low, high));
    }
    // The symbol stays empty, so forms that use this helper never need a relocation.
    return Expression{"", *value};
  }

  // setzi immediate: a 20-bit number or a symbol.
  SdkResult<Expression> immediate20(const FormInfo& info, const std::string& text) {
    ZEQ_TRY_ASSIGN(auto value, symbolic(text, fmt::format("{} immediate", info.mnemonic)));
    // Only plain numbers can be checked here; the value of a symbol is unknown until linking.
    if (value.symbol.empty() && (value.value < 0 || value.value > 0xFFFFF)) {
      return fail(fmt::format("{} immediate {} is out of range 0..{}", info.mnemonic, value.value, 0xFFFFF));
    }
    return value;
  }

  // brz/call target: a word-aligned code address below 2 MiB, or a symbol.
  SdkResult<Expression> target(const FormInfo& info, const std::string& text) {
    ZEQ_TRY_ASSIGN(auto value, symbolic(text, fmt::format("{} target", info.mnemonic)));
    if (value.symbol.empty()) {
      if (value.value < 0 || value.value >= zeq21::CODE_ADDRESS_LIMIT) {
        // The message shows the limit minus 4 because that is the highest word-aligned address
        // accepted.
        return fail(fmt::format("{} target {} is out of range 0..0x{:x}", info.mnemonic, value.value,
                                zeq21::CODE_ADDRESS_LIMIT - 4));
      }
      if (value.value % 4 != 0) {
        return fail(fmt::format("{} target 0x{:x} is not a multiple of 4", info.mnemonic, value.value));
      }
    }
    return value;
  }

  SdkResult<void> instruction(const Statement& s) {
    const FormInfo* info = nullptr;
    for (const auto& form : FORMS) {
      if (form.mnemonic == s.name) info = &form;
    }
    if (info == nullptr) return fail(fmt::format("unknown instruction '{}'", s.name));
    // Has to come before the switch, which indexes the operands by fixed positions.
    ZEQ_TRY(expect_operands(s, info->operands, info->syntax));
    ZEQ_TRY(no_contents(fmt::format("instruction '{}'", s.name)));

    Instruction instruction;
    instruction.info = info;
    const auto& ops = s.operands;
    // Fills registers from slot 0 with the operands starting at first. For put, the register is
    // operand 1 but lands in registers[0], where encode reads it.
    auto set_registers = [&](std::size_t first, std::size_t count) -> SdkResult<void> {
      for (std::size_t i = 0; i < count; ++i) {
        ZEQ_TRY_ASSIGN(instruction.registers[i], reg(ops[first + i]));
      }
      return {};
    };
    // Operands are checked left to right, so the first bad one is reported.
    auto& value = instruction.value;
    switch (info->form) {
      case Form::Br:
        ZEQ_TRY(set_registers(0, 1));
        break;
      case Form::Put: {
        ZEQ_TRY_ASSIGN(value, ranged(*info, ops[0], "special register", 0, 255));
        ZEQ_TRY(set_registers(1, 1));
        break;
      }
      case Form::Setzi: {
        ZEQ_TRY(set_registers(0, 1));
        ZEQ_TRY_ASSIGN(value, immediate20(*info, ops[1]));
        break;
      }
      case Form::Add: {
        ZEQ_TRY(set_registers(0, 2));
        ZEQ_TRY_ASSIGN(value, ranged(*info, ops[2], "immediate", -32768, 32767));
        break;
      }
      case Form::Shl: {
        ZEQ_TRY(set_registers(0, 2));
        ZEQ_TRY_ASSIGN(value, ranged(*info, ops[2], "shift count", 0, 0xFFF));
        break;
      }
      case Form::Brz:
      case Form::Call: {
        ZEQ_TRY(set_registers(0, 1));
        ZEQ_TRY_ASSIGN(value, target(*info, ops[1]));
        break;
      }
      case Form::Ld32:
      case Form::St32: {
        ZEQ_TRY(set_registers(0, 3));
        ZEQ_TRY_ASSIGN(value, ranged(*info, ops[3], "word offset", 0, 0xFFF));
        break;
      }
    }

    const auto section = *current_;
    // Size is the offset the instruction would get. After .zero 2 it is 2, and the source needs an
    // .align 4 first; no padding is inserted silently.
    if (assembly_.sections[section].size % 4 != 0) {
      return fail(fmt::format("instruction '{}' at offset 0x{:x} of '{}' is not word aligned", s.name,
                              assembly_.sections[section].size, assembly_.sections[section].name));
    }
    Item item;
    ZEQ_TRY_ASSIGN(item.offset, reserve(4));
    item.line = line_;
    item.section = section;
    item.instruction = std::move(instruction);
    items_.push_back(std::move(item));
    return {};
  }

  // --- pass 2 --------------------------------------------------------------

  // Records the relocation for a symbol operand at `offset` of `section`.
  SdkResult<void> relocate(std::size_t section, std::uint32_t offset, zeq21::RelocationType type,
                           const Expression& value) {
    // The name is present because symbolic registered it in pass 1.
    const auto index = symbol_by_name_.at(value.symbol);
    const auto& symbol = assembly_.symbols[index];
    Relocation relocation;
    relocation.offset = offset;
    relocation.type = type;
    std::int64_t addend = value.value;
    // For a local label at offset 12, a reference to x+4 becomes the section with addend 16. This
    // lets .L names be used although they are absent from the symbol table.
    if (symbol.binding == Binding::Local && symbol.section) {
      relocation.target = RelocationTarget::Section;
      relocation.index = *symbol.section;
      // Checked in 64 bits, since the offset written in the source may already be near the limit
      // of that type.
      if (__builtin_add_overflow(addend, std::int64_t{symbol.value}, &addend)) {
        return fail(fmt::format("addend of '{}' overflows", value.symbol));
      }
    } else {
      relocation.target = RelocationTarget::Symbol;
      relocation.index = index;
    }
    if (addend < INT32_MIN || addend > INT32_MAX) {
      return fail(fmt::format("addend {} of '{}' does not fit 32 bits", addend, value.symbol));
    }
    relocation.addend = static_cast<std::int32_t>(addend);
    assembly_.sections[section].relocations.push_back(relocation);
    return {};
  }

  // Writes one little-endian word. The slot must lie inside the reserved size of a Progbits
  // section, which pass 1 ensures for queued items.
  void store(std::size_t section, std::uint32_t offset, std::uint32_t word) {
    store_le32(assembly_.sections[section].bytes.data() + offset, word);
  }

  SdkResult<void> encode(const Item& item) {
    if (!item.instruction) {
      for (std::size_t i = 0; i < item.words.size(); ++i) {
        const auto offset = item.offset + static_cast<std::uint32_t>(4 * i);
        const auto& value = item.words[i];
        if (!value.symbol.empty()) {
          ZEQ_TRY(relocate(item.section, offset, zeq21::RelocationType::Absolute32, value));
          // Nothing is stored: the slot keeps its zero fill and the addend lives in the relocation
          // alone.
          continue;
        }
        // The cast keeps the low 32 bits, so -1 becomes 0xFFFFFFFF.
        store(item.section, offset, static_cast<std::uint32_t>(value.value));
      }
      return {};
    }
    const auto& in = *item.instruction;
    const auto& r = in.registers;
    const bool symbolic_value = !in.value.symbol.empty();
    // Symbol operands leave the field 0 for the linker to fill.
    const auto number = symbolic_value ? 0 : in.value.value;
    codegen::Word word = 0u;
    // Stays None for forms whose value is always a plain number. A form that accepts symbols must
    // set it below, or its relocation would carry no type.
    auto relocation_type = zeq21::RelocationType::None;
    switch (in.info->form) {
      case Form::Br:
        word = codegen::encode_br_m(r[0]);
        break;
      case Form::Put:
        // The narrowing casts in this switch lose nothing, because pass 1 has limited each number
        // to the range of its form.
        word = codegen::encode_put_special_m(static_cast<std::uint8_t>(number), r[0]);
        break;
      case Form::Setzi:
        word = codegen::encode_setzi_m(r[0], static_cast<std::uint32_t>(number));
        relocation_type = zeq21::RelocationType::Field20;
        break;
      case Form::Add:
        word = codegen::encode_add_m_immediate(r[0], r[1], static_cast<std::int32_t>(number));
        break;
      case Form::Shl:
        word = codegen::encode_shl_m_immediate(r[0], r[1], static_cast<std::uint16_t>(number));
        break;
      case Form::Brz:
        word = codegen::encode_brz_m_immediate(r[0], static_cast<std::uint32_t>(number));
        relocation_type = zeq21::RelocationType::WordField19;
        break;
      case Form::Call:
        word = codegen::encode_call_m_immediate(r[0], static_cast<std::uint32_t>(number));
        relocation_type = zeq21::RelocationType::WordField19;
        break;
      case Form::Ld32:
        word = codegen::encode_ld32_m_immediate(r[0], r[1], r[2], static_cast<std::uint16_t>(number));
        break;
      case Form::St32:
        word = codegen::encode_st32_m_immediate(r[0], r[1], r[2], static_cast<std::uint16_t>(number));
        break;
    }
    // The encoders can refuse operands too, and their reason is passed on with the source line.
    if (!word) {
      return fail(fmt::format("cannot encode '{}': {}", in.info->mnemonic, word.error().display()));
    }
    store(item.section, item.offset, *word);
    if (symbolic_value) return relocate(item.section, item.offset, relocation_type, in.value);
    return {};
  }

  Assembly assembly_;
  std::map<std::string, std::size_t> symbol_by_name_;
  // Parallel to assembly_.symbols: entry i describes symbol i.
  std::vector<SymbolState> states_;
  std::vector<Item> items_;
  // An index and not a pointer, because opening a section may reallocate the vector. Empty until
  // the first section is opened.
  std::optional<std::size_t> current_;
  // Line of the statement or item in progress, which fail() uses when it is given no line.
  std::size_t line_ = 0;
};

}  // namespace

// Builds a fresh Assembler for each call, so no symbols or sections carry over between sources.
SdkResult<Assembly> assemble(std::string_view source_name, std::string_view text) {
  return Assembler(source_name).run(text);
}

}  // namespace zeq::sdk
