// The ZEQ21 tile processor as every part of the tool sees it: its ELF
// identity, its relocation types, the reach of its code addresses, the tile
// memory window of a package, the fixed tile layout every package uses, and
// the symbols a static runtime (static_runtime.S beside this header) must
// define. Only the instruction encoders know instruction layouts.
#pragma once

#include <cstdint>
#include <string_view>

namespace zeq::zeq21 {

// ELF identity of kernel objects and the target name of the SDK and packages.
inline constexpr std::uint16_t ELF_MACHINE = 0xF8;
inline constexpr std::string_view TARGET_NAME = "zeq21";

// Relocation types, numbered as in the processor's relocation table. None is
// relative to the patched location. V is the relocation value, B the image base.
enum class RelocationType : std::uint32_t {
  None = 0,             // nothing is patched
  Absolute8 = 1,        // one byte, V
  Absolute16 = 2,       // two bytes, V
  Field20 = 3,          // bits 0..19 of a word: V (the setzi immediate)
  Absolute32 = 4,       // four bytes, V
  Absolute64 = 5,       // eight bytes, V
  BaseWord16 = 6,       // two bytes, (V - B) / 4
  WordField18 = 7,      // bits 0..17 of a word: V / 4
  WordField19 = 8,      // bits 0..18 of a word: V / 4 (the brz and call target)
  BaseWordSplit16 = 9,  // (V - B) / 4 split over bits 0..11 and 16..19 of a word
  // 10 to 13 are reserved and have no encoding.
  Scaled8By16 = 14,   // two bytes, V / 8
  Scaled16By16 = 15,  // two bytes, V / 16
  Scaled32By16 = 16,  // two bytes, V / 32
  Field21 = 17,       // bits 0..20 of a word: V
  // 18 and above have no encoding.
};

constexpr std::uint32_t number(RelocationType type) { return static_cast<std::uint32_t>(type); }

// brz and call hold a code address divided by 4 in 19 bits: multiples of 4 below this.
inline constexpr std::uint32_t CODE_ADDRESS_LIMIT = 0x200000;

// The tile memory a package may fill: [TILE_MEMORY_BASE, TILE_MEMORY_END).
inline constexpr std::uint32_t TILE_MEMORY_BASE = 0x4c000;
inline constexpr std::uint32_t TILE_MEMORY_END = 0xe8000;
inline constexpr std::uint32_t TILE_MEMORY_SIZE = TILE_MEMORY_END - TILE_MEMORY_BASE;

// The fixed layout of every tile image.
inline constexpr std::uint32_t IMAGE_BASE = 0x4C000;               // the linker's image base
inline constexpr std::uint32_t ENTRY_ADDRESS = 0x4C010;            // the 8-byte entry stub
inline constexpr std::uint32_t RUNTIME_START = ENTRY_ADDRESS + 8;  // the executable region
inline constexpr std::uint32_t EXECUTABLE_END = 0x80000;           //   and its exclusive end
inline constexpr std::uint32_t COMPLETION_ADDRESS = 0x58000;       // completion word and reserved area
inline constexpr std::uint32_t COMPLETION_AREA_SIZE = 0x6E0;
inline constexpr std::uint32_t WORKER_BASE = 0x580E0;  // inside the completion area
inline constexpr std::uint32_t CODE_ALIGNMENT = 4;     // of the generated code's start

// Segment flags of a tile image. Only code carries SEGMENT_EXECUTABLE.
inline constexpr std::uint32_t SEGMENT_READABLE = 1;
inline constexpr std::uint32_t SEGMENT_WRITABLE = 2;
inline constexpr std::uint32_t SEGMENT_EXECUTABLE = 4;
inline constexpr std::uint32_t CODE_SEGMENT_FLAGS = SEGMENT_READABLE | SEGMENT_EXECUTABLE;  // 5
inline constexpr std::uint32_t DATA_SEGMENT_FLAGS = SEGMENT_READABLE | SEGMENT_WRITABLE;    // 3

// Runtime symbol contract. The tool uses these seven: the entry, the
// completion routine, and the five setzi words it patches per tile.
inline constexpr std::string_view ENTRY_SYMBOL = "zeq_stack_static_start";
inline constexpr std::string_view COMPLETE_SYMBOL = "zeq_stack_static_complete";
inline constexpr std::string_view WORKER_SYNC_CONTEXT_BASE_SYMBOL = "zeq_stack_static_worker_sync_context_base";
inline constexpr std::string_view WORKER_BASE_SYMBOL = "zeq_stack_static_worker_base";
inline constexpr std::string_view PRNG_SEED_BASE_SYMBOL = "zeq_stack_static_prng_seed_base";
inline constexpr std::string_view PROGRAM_ADDRESS_SYMBOL = "zeq_stack_static_program_address";
inline constexpr std::string_view COMPLETION_ADDRESS_SYMBOL = "zeq_stack_static_completion_address";

// Generated code calls these routines (COMPLETE_SYMBOL is the fifth).
inline constexpr std::string_view SAMPLE_CYCLE_SYMBOL = "zeq_stack_static_sample_cycle";
inline constexpr std::string_view WORKER_BARRIER_SYMBOL = "zeq_stack_static_worker_barrier";
inline constexpr std::string_view HOST_RUN_SYMBOL = "zeq_stack_static_host_run";
inline constexpr std::string_view REPEAT_CALL_SYMBOL = "zeq_stack_static_repeat_call";

}  // namespace zeq::zeq21
