// Text of the trace: addresses in the one address form of the tools (0x and
// eight digits), values in the disassembler's style (0x without leading
// zeros), so a line reads like the listing it came from.
#include "emulator/trace.hpp"

#include <fmt/format.h>

#include "codegen/disassembler.hpp"
#include "support/bytes.hpp"

namespace zeq::emulator {

std::string describe_changes(const TraceStep& step) {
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
    add("pc = " + format_address(step.next_pc));
  }
  return text;
}

std::string trace_line(const TraceStep& step) {
  std::string line = fmt::format("{}  {:08x}  {}", format_address(step.pc), step.word, codegen::disassemble(step.instruction));
  const std::string changes = describe_changes(step);
  if (changes.empty()) return line;
  // The line is ASCII, so padding it by hand gives what "{:<50}" would, without
  // the width computation that a trace of millions of lines pays for.
  if (line.size() < 50) line.append(50 - line.size(), ' ');
  line += changes;
  return line;
}

}  // namespace zeq::emulator
