// Display texts and cause chains of PackageError.
#include "package/package_error.hpp"

namespace zeq::package {

std::string PackageError::display() const {
  switch (kind) {
    case PackageErrorKind::Capnp: return "Cap'n Proto error: " + message;
    case PackageErrorKind::Invalid: return "invalid package: " + message;
  }
  return message;
}

std::vector<std::string> PackageError::causes() const {
  if (kind == PackageErrorKind::Capnp) return {message};
  return {};
}

PackageError capnp_error(std::string description) {
  return PackageError{PackageErrorKind::Capnp, std::move(description)};
}

PackageError invalid_package(std::string message) {
  return PackageError{PackageErrorKind::Invalid, std::move(message)};
}

}  // namespace zeq::package
