// PackageError: the error type of the package model, its validation and the
// package writer.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace zeq::package {

enum class PackageErrorKind { Capnp, Invalid };

struct PackageError {
  PackageErrorKind kind = PackageErrorKind::Invalid;
  // Capnp: the library's description. Invalid: the message.
  std::string message;

  // "Cap'n Proto error: ..." or "invalid package: ..."
  std::string display() const;
  // Capnp carries the library's error as its cause; Invalid has none.
  std::vector<std::string> causes() const;

  friend bool operator==(const PackageError&, const PackageError&) = default;
};

// The two variants, built from their payloads.
PackageError capnp_error(std::string description);
PackageError invalid_package(std::string message);

template <typename T>
using PackageResult = std::expected<T, PackageError>;

}  // namespace zeq::package
