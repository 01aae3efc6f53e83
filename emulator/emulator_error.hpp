// EmulatorError: the one error type of the tile emulator. Running a program
// never fails with it (a tile that goes wrong traps, see emulator.hpp); only a
// tile input that cannot be loaded does.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace zeq::emulator {

enum class EmulatorErrorKind {
  Input,     // a segment or kept range does not fit the tile memory window
  Resource,  // the host could not provide a tile's memory
};

struct EmulatorError {
  EmulatorErrorKind kind = EmulatorErrorKind::Input;
  std::string message;  // names the tile

  // "cannot load tile: <message>" or "cannot run tiles: <message>"
  std::string display() const;
  // No causes: the message says it all.
  std::vector<std::string> causes() const;

  friend bool operator==(const EmulatorError&, const EmulatorError&) = default;
};

template <typename T>
using EmulatorResult = std::expected<T, EmulatorError>;

}  // namespace zeq::emulator
