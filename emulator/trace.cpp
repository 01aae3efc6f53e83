// Text of the trace: the same number style as the disassembler (lower-case
// hexadecimal with 0x), so a line reads like the listing it came from.
#include "emulator/trace.hpp"

#include <fmt/format.h>

#include "codegen/disassembler.hpp"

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
  if (step.store) add(fmt::format("[0x{:x}] = 0x{:x}", step.store->address, step.store->value));
  if (step.put) add(fmt::format("put 0x{:x} = 0x{:x}", step.put->special, step.put->value));
  if (step.next_pc == step.pc) {
    add("parked");
  } else if (step.next_pc != step.pc + 4) {
    add(fmt::format("pc = 0x{:x}", step.next_pc));
  }
  return text;
}

std::string trace_line(const TraceStep& step) {
  std::string line = fmt::format("0x{:08x}  {:08x}  {}", step.pc, step.word, codegen::disassemble(step.instruction));
  const std::string changes = describe_changes(step);
  if (changes.empty()) return line;
  // The line is ASCII, so padding it by hand gives what "{:<50}" would, without
  // the width computation that a trace of millions of lines pays for.
  if (line.size() < 50) line.append(50 - line.size(), ' ');
  line += changes;
  return line;
}

}  // namespace zeq::emulator
