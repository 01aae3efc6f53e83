// The fixed tile memory layout shared by every tile image of a package, and the
// names the driver hands to the other stages.
#pragma once

#include <cstdint>
#include <string_view>

namespace zeq::driver {

inline constexpr std::uint32_t IMAGE_BASE = 0x4C000;
inline constexpr std::uint32_t ENTRY_ADDRESS = 0x4C010;
inline constexpr std::uint32_t RUNTIME_START = ENTRY_ADDRESS + 8;
inline constexpr std::uint32_t EXECUTABLE_END = 0x80000;
inline constexpr std::uint32_t COMPLETION_ADDRESS = 0x58000;
inline constexpr std::uint32_t COMPLETION_AREA_SIZE = 0x6E0;
inline constexpr std::uint32_t WORKER_BASE = 0x580E0;
inline constexpr std::uint32_t CODE_ALIGNMENT = 4;
inline constexpr std::uint32_t TILE_MULTIPLE = 64;
inline constexpr std::uint32_t MAX_TILES = 1472;

inline constexpr std::uint32_t CODE_SEGMENT_FLAGS = 5;
inline constexpr std::uint32_t DATA_SEGMENT_FLAGS = 3;

inline constexpr std::string_view KERNEL_NAME = "static_runtime";
inline constexpr std::string_view BUILD_DIRECTORY_NAME = "zeq-stack-trivial-package";

// Runtime symbol contract.
inline constexpr std::string_view ENTRY_SYMBOL = "zeq_stack_static_start";
inline constexpr std::string_view COMPLETE_SYMBOL = "zeq_stack_static_complete";
inline constexpr std::string_view WORKER_SYNC_CONTEXT_BASE_SYMBOL =
    "zeq_stack_static_worker_sync_context_base";
inline constexpr std::string_view WORKER_BASE_SYMBOL = "zeq_stack_static_worker_base";
inline constexpr std::string_view PRNG_SEED_BASE_SYMBOL = "zeq_stack_static_prng_seed_base";
inline constexpr std::string_view PROGRAM_ADDRESS_SYMBOL = "zeq_stack_static_program_address";
inline constexpr std::string_view COMPLETION_ADDRESS_SYMBOL =
    "zeq_stack_static_completion_address";

inline constexpr std::string_view OUTPUT_BINDING_NAME = "completion";
inline constexpr std::string_view OUTPUT_BINDING_DTYPE = "u32";
inline constexpr std::string_view ENTRY_POINT_NAME = "run";

}  // namespace zeq::driver
