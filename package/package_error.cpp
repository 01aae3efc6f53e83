// Display texts and cause chains of PackageError.
#include "package/package_error.hpp"

namespace zeq::package {

KindText kind_text(PackageErrorKind kind) {
  // Every kind but Capnp falls through to the Invalid text, so a new enumerator needs its own
  // branch here.
  if (kind == PackageErrorKind::Capnp) return {"Cap'n Proto error: ", MessageRole::Inner};
  return {"invalid package: ", MessageRole::Own};
}

// Pass the description without its prefix, which kind_text supplies.
PackageError capnp_error(std::string description) { return {PackageErrorKind::Capnp, std::move(description)}; }

PackageError invalid_package(std::string message) { return {PackageErrorKind::Invalid, std::move(message)}; }

}  // namespace zeq::package
