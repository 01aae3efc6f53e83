// Program emission: turns a tile's work description into instruction words
// that call runtime routines, kernels and exchange rows by name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "codegen/tile_code.hpp"

namespace zeq::codegen {

using SymbolMap = std::map<std::string, std::uint32_t>;

// Addresses handed to the sample routine before and after a step; an unset one emits no code.
struct StepProfile {
  std::optional<std::uint32_t> before;
  std::optional<std::uint32_t> after;
};

// The address must be a multiple of four and the row nine words long; its first word decides
// whether the worker barrier is called.
struct ExchangeStep {
  std::uint32_t address = 0;
  std::vector<std::uint32_t> row;
  StepProfile profile;
};

// The output address goes to m2, inputs to m3 upward and arguments right behind them: at least one
// input, at most seven values together.
struct ComputeStep {
  std::string symbol;
  std::uint32_t output_address = 0;
  std::vector<std::uint32_t> input_addresses;
  std::vector<std::uint32_t> arguments;
  StepProfile profile;
};

using TileStep = std::variant<ExchangeStep, ComputeStep>;

struct TileProgram {
  std::uint16_t tile = 0;
  std::vector<TileStep> steps;
};

struct HostPhase {
  std::uint32_t address = 0;
  bool active = false;
  // Read from the first phase of an active group; later phases of the group may leave it unset.
  std::optional<std::uint32_t> run_table;
};

struct HostProgram {
  std::vector<HostPhase> initialize;
  std::vector<HostPhase> inputs;
  std::vector<HostPhase> outputs;
};

struct CodegenOptions {
  // Loop jumps and the exit branch are absolute, so the code must be placed exactly here.
  std::uint32_t code_address = 0;
  std::uint32_t invocations = 1;
  std::optional<std::uint32_t> initial_profile_address;
  std::optional<std::uint32_t> final_profile_address;
};

// The generated bytes call the row but do not contain it; the caller has to place these words at
// the address.
struct PlacedExchangeRow {
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;
};

struct GeneratedProgram {
  std::vector<std::uint8_t> bytes;
  std::vector<PlacedExchangeRow> exchange_rows;
};

CodegenResult<GeneratedProgram> emit(const TileProgram& program, const SymbolMap& symbols, const HostProgram& host,
                                     const CodegenOptions& options);
CodegenResult<void> validate(const TileProgram& program);
CodegenResult<std::uint32_t> symbol(const SymbolMap& symbols, const std::string& name);
bool active_exchange(const TileStep& step);
CodegenResult<void> emit_host_phases(TileCode& code, const SymbolMap& symbols, const std::vector<HostPhase>& phases);
CodegenResult<void> emit_compute(TileCode& code, std::uint16_t tile, const ComputeStep& step, const SymbolMap& symbols);
CodegenResult<void> emit_cycle_sample(TileCode& code, const SymbolMap& symbols, std::uint32_t address);

}  // namespace zeq::codegen
