// Display texts of the emulator's errors.
#include "emulator/emulator_error.hpp"

#include <fmt/format.h>

namespace zeq::emulator {

std::string EmulatorError::display() const {
  switch (kind) {
    case EmulatorErrorKind::Input:
      break;
    case EmulatorErrorKind::Resource:
      return fmt::format("cannot run tiles: {}", message);
  }
  return fmt::format("cannot load tile: {}", message);
}

std::vector<std::string> EmulatorError::causes() const { return {}; }

}  // namespace zeq::emulator
