// Text of the trace: addresses in the one address form of the tools (0x and
// eight digits), values in the disassembler's style (0x without leading
// zeros), so a line reads like the listing it came from.
#include "emulator/trace.hpp"

#include <fmt/format.h>

#include "codegen/disassembler.hpp"
#include "support/bytes.hpp"

namespace zeq::emulator {

std::string describe_changes(const TraceStep& step, std::string_view target_note) {
  std::string text;
  auto add = [&](const std::string& change) {
    if (!text.empty()) text += ", ";
    text += change;
  };
  if (step.register_write) {
    add(fmt::format("m{} = 0x{:x}", step.register_write->reg, step.register_write->value));
  }
  if (step.store) add(fmt::format("[{}] = 0x{:x}", format_address(step.store->address), step.store->value));
  if (step.put) add(fmt::format("put 0x{:x} = 0x{:x}", step.put->special, step.put->value));
  if (step.next_pc == step.pc) {
    add("parked");
  } else if (step.next_pc != step.pc + 4) {
    add("pc = " + format_address(step.next_pc) + std::string(target_note));
  }
  return text;
}

std::string trace_line(const TraceStep& step, const TraceNotes& notes) {
  std::string line = fmt::format("{}  {:08x}  {}{}", format_address(step.pc), step.word,
                                 codegen::disassemble(step.instruction), notes.operand);
  const std::string changes = describe_changes(step, notes.target);
  if (changes.empty()) return line;
  // The line is ASCII, so padding it by hand gives what "{:<50}" would, without
  // the width computation that a trace of millions of lines pays for; a
  // longer line (an instruction with a note) keeps one space before its changes.
  line.append(line.size() < 50 ? 50 - line.size() : 1, ' ');
  line += changes;
  return line;
}

}  // namespace zeq::emulator
