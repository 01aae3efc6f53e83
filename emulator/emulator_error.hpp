// EmulatorError: the one error type of the tile emulator. Running a program
// never fails with it (a tile that goes wrong traps, see emulator.hpp); only a
// tile input that cannot be loaded or a trace callback that ends the run
// does. A host without the memory is out of memory (support/out_of_memory.hpp).
#pragma once

#include <expected>
#include <string>

#include "support/subsystem_error.hpp"

namespace zeq::emulator {

enum class EmulatorErrorKind {
  Input,    // a segment or kept range does not fit the tile memory window
  Stopped,  // the trace callback ended the run
};

// "cannot load tile: " or "run stopped: "; no causes,
// the message says it all.
KindText kind_text(EmulatorErrorKind kind);

// The message names the tile.
struct EmulatorError : KindError<EmulatorErrorKind> {};

template <typename T>
using EmulatorResult = std::expected<T, EmulatorError>;

}  // namespace zeq::emulator
