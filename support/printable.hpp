// Text made safe for a terminal or a log. Package text (names, dtypes, the
// compiler version) comes from a file that may come from anyone, and file
// names and source text from the user's file system: printed raw, an escape
// sequence could retitle the window or clear the screen, a carriage return
// could overwrite what came before it, and a newline could forge a line of
// output. JSON carries such text exactly and needs none of this.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zeq {

// `text` with every byte that is not printable escaped: "\\0", "\\t", "\\n",
// "\\r" for those four, "\\xNN" (lower-case hexadecimal) for the other control
// characters (0x00-0x1f and 0x7f), for each byte of a C1 control character
// (U+0080-U+009F, which some terminals obey as escapes) and for each byte
// that is not part of valid UTF-8 (stray continuation bytes, overlong forms,
// surrogates, code points above U+10FFFF, cut-short sequences); a backslash
// becomes "\\\\". Printable ASCII and valid UTF-8 pass unchanged, so the
// result reads back unambiguously.
std::string printable(std::string_view text);

// The text that printable() made `shown` from, or nullopt for text it never
// writes (a backslash that starts no escape of its own). What a file kept
// escaped, a kernel cache record's source path, comes back exact this way.
std::optional<std::string> from_printable(std::string_view shown);

}  // namespace zeq
