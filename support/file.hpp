// The system temporary directory. (Inputs are read through support/input.hpp,
// outputs written through support/output_file.hpp.)
#pragma once

#include <filesystem>

namespace zeq {

// TMPDIR when it is set, otherwise /tmp.
std::filesystem::path temporary_directory();

}  // namespace zeq
