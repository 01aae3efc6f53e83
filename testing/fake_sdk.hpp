// A stand-in SDK for tests of the toolchain and the driver: bin/kvsc and
// bin/kvs-objdump are shell scripts that append one line per run to `log`
// ("kvsc|arg|arg..."), then behave as the real tools do: kvsc writes the file
// after "-o"; "kvs-objdump extract" prints object.o; "kvs-objdump metadata"
// prints a JSON document. The file `mode` (not part of the tools' identity,
// so changing it keeps the cache key) selects a failure:
//   kvsc-fail, kvsc-kill, extract-empty, extract-fail, metadata-fail
// or gp-huge, extract-huge, metadata-huge, where that product is a sparse
// file of 1 GiB (the tool succeeds),
// or edit-source, where kvsc appends "# edited" to its source before reading
// it, as an editor saving during the compile would, or edit-restore, where a
// compiler wrapper copies the source aside with cp -p, appends "# edited",
// compiles and copies the original back with cp -p (same inode, size, bytes
// and modification time; only the change time differs). kvsc copies the source
// it read to `compiled-source`. The file `slow` makes kvsc sleep before it
// writes its output, to widen the window for concurrent builds; the file
// `gp-text`, read at that moment, replaces the output's text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zeq::test {

// A small valid relocatable object for the tile processor that defines
// zeq_stack_static_start, or the same with another class, byte order or
// machine; `text_extra` is appended to the .text section's description.
std::string object_yaml(const std::string& file_class = "ELFCLASS32", const std::string& data = "ELFDATA2LSB",
                        const std::string& machine = "0xF8", const std::string& text_extra = "");

struct FakeSdk {
  std::filesystem::path root;
  std::filesystem::path log;

  // Creates bin/kvsc, bin/kvs-objdump and object.o (from object_yaml()) under root.
  static FakeSdk create(const std::filesystem::path& root);

  void set_mode(const std::string& mode) const;
  // One entry per program run, each the program name followed by its arguments.
  std::vector<std::vector<std::string>> runs() const;
};

}  // namespace zeq::test
