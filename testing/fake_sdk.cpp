/*
 * Lays out a directory with two shell scripts in place of the SDK's programs, and reads back what
 * they logged. The scripts carry the quoted root path in their text, so they find the log, the
 * mode and the object without any environment. They read the mode file anew on each run, which
 * lets a test change behaviour between runs and leave the programs untouched. Log lines join their
 * fields with a bar and are split on it again, so arguments must hold neither a bar nor a newline.
 */
#include "testing/fake_sdk.hpp"

#include <sstream>

#include "testing/files.hpp"
#include "testing/yaml_object.hpp"

namespace zeq::test {

std::string object_yaml(const std::string& file_class, const std::string& data, const std::string& machine,
                        const std::string& text_extra) {
  // `text_extra` lands inside the .text entry, so it must bring its own four-space indentation and
  // closing newline.
  return "--- !ELF\n"
         "FileHeader:\n"
         "  Class: " +
         file_class +
         "\n"
         "  Data: " +
         data +
         "\n"
         "  Type: ET_REL\n"
         "  Machine: " +
         machine +
         "\n"
         "Sections:\n"
         "  - Name: .text\n"
         "    Type: SHT_PROGBITS\n"
         "    Flags: [ SHF_ALLOC, SHF_EXECINSTR ]\n"
         "    AddressAlign: 4\n"
         "    Content: \"0000000000000000\"\n" +
         text_extra +
         "Symbols:\n"
         "  - Name: zeq_stack_static_start\n"
         "    Section: .text\n"
         "    Binding: STB_GLOBAL\n";
}

FakeSdk FakeSdk::create(const std::filesystem::path& root) {
  FakeSdk sdk{root, root / "log"};
  std::filesystem::create_directories(root / "bin");
  write_file(root / "object.o", yaml_object(object_yaml()));
  // The single quotes keep spaces and dollar signs in the path from the shell; the path itself
  // must not contain a single quote.
  const std::string quoted_root = "'" + root.string() + "'";
  // Logging comes first in both scripts, so runs that then fail or get killed are logged too. With
  // no mode file, cat's error is dropped and the mode is empty, which selects the normal
  // behaviour.
  const std::string log_line =
      "line=$(basename \"$0\"); for a in \"$@\"; do line=\"$line|$a\"; done\n"
      "printf '%s\\n' \"$line\" >> " +
      quoted_root +
      "/log\n"
      "mode=$(cat " +
      quoted_root + "/mode 2>/dev/null)\n";
  // The source is the argument just before -o and the output the one just after: for `kvsc a.S -o
  // a.gp`, the loop takes a.S from `prev` on reaching -o, and a.gp one step later. The edits must
  // come before the source is copied to compiled-source and the restore after it, so that the copy
  // shows the edited text. The last `exit 0` is needed because a mode test that does not match
  // leaves status 1 behind.
  write_file(root / "bin" / "kvsc",
             "#!/bin/sh\n" + log_line +
                 "case \"$mode\" in kvsc-fail) exit 1;; kvsc-kill) kill -9 $$;; esac\n"
                 "out=; src=; prev=; for a in \"$@\"; do [ \"$a\" = -o ] && src=$prev; "
                 "[ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
                 "[ \"$mode\" = edit-source ] && printf '# edited\\n' >> \"$src\"\n"
                 "[ \"$mode\" = edit-restore ] && cp -p \"$src\" \"$src.orig\" && printf '# edited\\n' >> \"$src\"\n"
                 "cat \"$src\" > " +
                 quoted_root +
                 "/compiled-source\n"
                 "[ \"$mode\" = edit-restore ] && cp -p \"$src.orig\" \"$src\" && rm \"$src.orig\"\n"
                 "if [ -f " +
                 quoted_root +
                 "/slow ]; then sleep 0.3; fi\n"
                 "if [ -f " +
                 quoted_root + "/gp-text ]; then cat " + quoted_root +
                 "/gp-text > \"$out\"; "
                 "else printf 'gp-container\\n' > \"$out\"; fi\n"
                 "[ \"$mode\" = gp-huge ] && truncate -s 1G \"$out\"\n"
                 "exit 0\n");
  // The case word joins the subcommand and the mode, so a metadata mode leaves extract working and
  // the other way round. The first match wins, so the failing patterns must stand before the `*`
  // ones. The huge modes resize standard output itself, which works only when it is a regular
  // file. metadata-fail prints half a document before it exits with 3.
  write_file(root / "bin" / "kvs-objdump", "#!/bin/sh\n" + log_line +
                                               "case \"$1:$mode\" in\n"
                                               "  extract:extract-empty) exit 0;;\n"
                                               "  extract:extract-fail) exit 1;;\n"
                                               "  extract:extract-huge) truncate -s 1G /proc/self/fd/1;;\n"
                                               "  extract:*) cat " +
                                               quoted_root +
                                               "/object.o;;\n"
                                               "  metadata:metadata-fail) printf '{'; exit 3;;\n"
                                               "  metadata:metadata-huge) truncate -s 1G /proc/self/fd/1;;\n"
                                               "  metadata:*) printf '{\"kernels\":[]}\\n';;\n"
                                               "esac\n");
  make_executable(root / "bin" / "kvsc");
  make_executable(root / "bin" / "kvs-objdump");
  return sdk;
}

// Writing replaces the earlier mode, so an empty string brings the normal behaviour back.
void FakeSdk::set_mode(const std::string& mode) const { write_file(root / "mode", mode); }

std::vector<std::vector<std::string>> FakeSdk::runs() const {
  std::vector<std::vector<std::string>> result;
  // The first program run creates the log, so a missing one means no runs yet.
  if (!std::filesystem::exists(log)) return result;
  std::istringstream lines(read_text(log));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t bar; (bar = line.find('|', start)) != std::string::npos; start = bar + 1)
      fields.push_back(line.substr(start, bar - start));
    // The text after the last bar is a field too, and empty arguments survive: "kvsc||x" gives
    // "kvsc", "" and "x".
    fields.push_back(line.substr(start));
    result.push_back(std::move(fields));
  }
  return result;
}

}  // namespace zeq::test
