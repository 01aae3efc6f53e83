// PackageError: the error type of the package model, its validation and the
// package writer.
#pragma once

#include <expected>
#include <string>

#include "support/subsystem_error.hpp"

namespace zeq::package {

enum class PackageErrorKind { Capnp, Invalid };

// "Cap'n Proto error: " (the library's error is the one cause) or
// "invalid package: " (no cause).
KindText kind_text(PackageErrorKind kind);

// Capnp: the library's description. Invalid: the message.
struct PackageError : KindError<PackageErrorKind> {};

// The two variants, built from their payloads.
PackageError capnp_error(std::string description);
PackageError invalid_package(std::string message);

template <typename T>
using PackageResult = std::expected<T, PackageError>;

}  // namespace zeq::package
