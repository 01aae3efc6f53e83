// Display texts of the emulator's errors.
#include "emulator/emulator_error.hpp"

namespace zeq::emulator {

KindText kind_text(EmulatorErrorKind kind) {
  if (kind == EmulatorErrorKind::Stopped) return {"run stopped: ", MessageRole::Own};
  return {"cannot load tile: ", MessageRole::Own};
}

}  // namespace zeq::emulator
