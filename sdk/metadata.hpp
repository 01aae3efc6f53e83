// The metadata of a kernel object: a JSON description of its sections, its
// symbols and its relocation counts, read from the ELF bytes with libelf.
//
// {
//   "target": "zeq21",
//   "machine": 248,
//   "sections": [
//     {"index": 1, "name": ".text", "type": "progbits", "flags": "ax", "size": 8, "align": 4, "relocations": 1},
//     ...
//   ],
//   "symbols": [
//     {"name": "start", "binding": "global", "type": "function", "section": ".text", "value": 0},
//     ...
//   ],
//   "relocations": 1
// }
//
// "relocations" of a section counts the entries that patch it; the last field
// is the total over the object. Section symbols and the null symbol are left
// out; an undefined symbol has "section": null. Names are the object's bytes:
// JSON escapes apply, and each byte that is not part of valid UTF-8 is
// written as U+FFFD, so the document is valid JSON for any object.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "sdk/error.hpp"

namespace zeq::sdk {

SdkResult<std::string> describe_object(std::span<const std::uint8_t> object);

}  // namespace zeq::sdk
