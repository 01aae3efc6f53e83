// What one executed instruction changed, as the emulator's trace reports it,
// and its one-line text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codegen/instruction.hpp"

namespace zeq::emulator {

struct RegisterWrite {
  std::uint8_t reg = 0;
  std::uint32_t value = 0;

  friend bool operator==(const RegisterWrite&, const RegisterWrite&) = default;
};

struct MemoryWrite {
  std::uint32_t address = 0;
  std::uint32_t value = 0;

  friend bool operator==(const MemoryWrite&, const MemoryWrite&) = default;
};

// One `put`: the special register and the value written to it.
struct PutRecord {
  std::uint8_t special = 0;
  std::uint32_t value = 0;

  friend bool operator==(const PutRecord&, const PutRecord&) = default;
};

struct TraceStep {
  std::uint32_t physical_tile = 0;
  std::uint64_t step = 0;  // 0 for the tile's first instruction
  std::uint32_t pc = 0;
  std::uint32_t word = 0;
  codegen::Instruction instruction;
  std::uint32_t next_pc = 0;  // equal to pc when the instruction parked the tile
  std::optional<RegisterWrite> register_write;
  std::optional<MemoryWrite> store;
  std::optional<PutRecord> put;

  friend bool operator==(const TraceStep&, const TraceStep&) = default;
};

// What a reader of the trace adds after the addresses a line shows: after
// the instruction (for its address operand) and after the "pc = " target of
// a jump; empty for nothing (zeq-pkg's symbols, " <name+0x4>").
struct TraceNotes {
  std::string operand;
  std::string target;
};

// The changes, comma-separated: "m13 = 0x58020", "[0x00058000] = 0x1",
// "put 0xa7 = 0x0", "pc = 0x0004c100" (and `target_note`) when control does
// not fall through, "parked" for a branch to itself; empty when nothing
// changed.
std::string describe_changes(const TraceStep& step, std::string_view target_note = {});

// "0x0004c0b8  19d4c1d0  setzi m13, 0x4c1d0          m13 = 0x4c1d0": the
// address, the word, its disassembly (and the operand note) and its changes.
std::string trace_line(const TraceStep& step, const TraceNotes& notes = {});

}  // namespace zeq::emulator
