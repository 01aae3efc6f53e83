// EmulatorError: the one error type of the tile emulator. Running a program
// never fails with it (a tile that goes wrong traps, see emulator.hpp); only a
// tile input that cannot be loaded, a host without the memory, or a trace
// callback that ends the run does.
#pragma once

#include <expected>
#include <string>

#include "support/subsystem_error.hpp"

namespace zeq::emulator {

enum class EmulatorErrorKind {
  Input,     // a segment or kept range does not fit the tile memory window
  Resource,  // the host could not provide a tile's memory
  Stopped,   // the trace callback ended the run
};

// "cannot load tile: ", "cannot run tiles: " or "run stopped: "; no causes,
// the message says it all.
KindText kind_text(EmulatorErrorKind kind);

// The message names the tile.
struct EmulatorError : KindError<EmulatorErrorKind> {};

template <typename T>
using EmulatorResult = std::expected<T, EmulatorError>;

}  // namespace zeq::emulator
