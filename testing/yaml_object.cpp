/*
 * Makes ELF objects for tests by running yaml2obj on YAML text in a scratch directory, then links
 * them in memory. The header helpers supply the opening lines to which a test appends its
 * sections. Files exist only while one object is made; from there on the bytes live in vectors.
 */
#include "testing/yaml_object.hpp"

#include <gtest/gtest.h>

#include "device/zeq21.hpp"
#include "testing/files.hpp"
#include "testing/link_buffers.hpp"
#include "testing/program.hpp"
#include "testing/scratch_dir.hpp"

#ifndef ZEQ_YAML2OBJ
#error "ZEQ_YAML2OBJ must name yaml2obj"
#endif

namespace zeq::test {
namespace {

std::string header(std::string_view file_class) {
  return "--- !ELF\nFileHeader:\n  Class: " + std::string(file_class) +
         "\n  Data: ELFDATA2LSB\n  Type: ET_REL\n  Machine: " + std::to_string(zeq21::ELF_MACHINE) + "\n";
}

}  // namespace

std::string elf32_header() { return header("ELFCLASS32"); }
std::string elf64_header() { return header("ELFCLASS64"); }

std::vector<std::uint8_t> yaml_object(std::string_view yaml) {
  const ScratchDir dir;
  write_file(dir / "in.yaml", yaml);
  // The bytes are read back before the scratch directory goes out of scope and deletes both files.
  const ProgramRun run = run_program({ZEQ_YAML2OBJ, (dir / "in.yaml").string(), "-o", (dir / "out.o").string()});
  if (run.status != 0) {
    ADD_FAILURE() << "yaml2obj failed: " << run.err << "\n" << yaml;
    return {};
  }
  return read_bytes(dir / "out.o");
}

linker::ElfResult<linker::LinkedImage> link_yaml(const std::vector<std::string>& yamls,
                                                 const linker::LinkOptions& options) {
  std::vector<std::vector<std::uint8_t>> buffers;
  for (const std::string& yaml : yamls) buffers.push_back(yaml_object(yaml));
  // The spans borrow from the buffers, so they are made once all buffers are filled, and the
  // buffers live until the link returns.
  const std::vector<std::span<const std::uint8_t>> spans(buffers.begin(), buffers.end());
  return link_image(spans, options);
}

}  // namespace zeq::test
