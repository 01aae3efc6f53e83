// The system temporary directory, from the environment.
#include "support/file.hpp"

#include <cstdlib>

namespace zeq {

std::filesystem::path temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
}

}  // namespace zeq
