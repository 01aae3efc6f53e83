#!/usr/bin/env python3
"""Generates the linker benchmark inputs: one synthetic program written twice,
as a ZEQ21 relocatable object for our linker and as an i386 object (assembled
by GNU as) for ld.lld, so that both linkers get the same shape of work.

Shape at scale 1: 20,000 executable sections of 40 bytes, each holding ten
32-bit absolute relocations against global symbols (200,000 in total). The
first half of the sections is reachable from `start` (a chain through every
section plus random edges inside that half); the second half points anywhere
but is never pointed at, so a garbage-collecting linker drops it. Scale N
multiplies the section count (and so the relocation count) by N.

Usage: gen_objects.py [--scale N] [--out DIR] [--sections N] [--seed N] [--no-i386] [--extended]
Writes DIR/zeq-<N>x.o, DIR/i386-<N>x.s and DIR/i386-<N>x.o (as --32).
"""
import argparse
import os
import random
import struct
import subprocess
import sys

SECTIONS_PER_SCALE = 20_000
SECTION_SIZE = 40
RELOCS_PER_SECTION = SECTION_SIZE // 4  # one 32-bit word per relocation
ENTRY = "start"

# Both values come from device/zeq21.hpp (ELF_MACHINE and
# RelocationType::Absolute32); this script cannot include it, so keep them equal.
EM_ZEQ21 = 0xF8
R_ZEQ_32 = 4  # 32-bit absolute

SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_RELA, SHT_NOBITS = 1, 2, 3, 4, 8
SHT_SYMTAB_SHNDX = 18
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR, SHF_INFO_LINK = 0x1, 0x2, 0x4, 0x40
SHN_LORESERVE, SHN_XINDEX = 0xFF00, 0xFFFF
STB_GLOBAL, STT_NOTYPE = 1, 0


def targets(count, seed):
    """Per section, the indices of the ten sections its words point at."""
    rng = random.Random(seed)
    half = count // 2
    result = []
    for i in range(count):
        if i < half:
            # The chain edge keeps the whole first half reachable from section 0.
            first = (i + 1) % half
            result.append([first] + [rng.randrange(half) for _ in range(RELOCS_PER_SECTION - 1)])
        else:
            result.append([rng.randrange(count) for _ in range(RELOCS_PER_SECTION)])
    return result


class StringTable:
    def __init__(self):
        self.data = bytearray(b"\0")

    def add(self, name):
        offset = len(self.data)
        self.data += name.encode() + b"\0"
        return offset


def zeq_object(edges, force_extended=False):
    """ELF32 little-endian ZEQ21 relocatable object, laid out the way GNU as
    lays out the i386 object: per function a .text.fN section followed by its
    .rela.text.fN section, then the symbol table and the string tables.
    Extended section numbering is used when the section count needs it, or
    everywhere when force_extended is set (small objects for the fuzzer)."""
    count = len(edges)
    shstr = StringTable()
    strtab = StringTable()

    # Section header records: (name, type, flags, offset, size, link, info, align, entsize).
    headers = [(0, 0, 0, 0, 0, 0, 0, 0, 0)]
    for name, kind, flags in ((".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR),
                              (".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE),
                              (".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE)):
        headers.append((shstr.add(name), kind, flags, 0, 0, 0, 0, 1, 0))
    first_text = len(headers)
    text_index = [first_text + 2 * i for i in range(count)]
    symtab_index = first_text + 2 * count
    strtab_index = symtab_index + 1
    shstrtab_index = symtab_index + 2
    total_sections = shstrtab_index + 1
    extended = force_extended or total_sections >= SHN_LORESERVE
    if extended:
        shndx_index = total_sections
        total_sections += 1

    # Symbols: null, start (section of f0), f0 .. f(count-1); all global.
    symbol_of = [2 + i for i in range(count)]
    symbols = [(0, 0, 0, 0, 0)]  # (name, value, size, info, section)
    symbols.append((strtab.add(ENTRY), 0, 0, (STB_GLOBAL << 4) | STT_NOTYPE, text_index[0]))
    for i in range(count):
        symbols.append((strtab.add(f"f{i}"), 0, 0, (STB_GLOBAL << 4) | STT_NOTYPE, text_index[i]))

    body = bytearray()
    base = 52  # file offset of body[0], right after the ELF header

    def place(blob, align):
        while (base + len(body)) % align:
            body.append(0)
        offset = base + len(body)
        body.extend(blob)
        return offset

    text_blob = bytes(SECTION_SIZE)
    rela = struct.Struct("<IIi")
    for i in range(count):
        name = shstr.add(f".rela.text.f{i}")
        text_name = name + len(".rela")  # ".text.fN" is the tail of ".rela.text.fN"
        text_offset = place(text_blob, 4)
        words = bytearray(rela.size * RELOCS_PER_SECTION)
        for k, target in enumerate(edges[i]):
            rela.pack_into(words, k * rela.size, 4 * k, (symbol_of[target] << 8) | R_ZEQ_32, 0)
        rela_offset = place(words, 4)
        headers.append((text_name, SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, text_offset,
                        SECTION_SIZE, 0, 0, 4, 0))
        headers.append((name, SHT_RELA, SHF_INFO_LINK, rela_offset, len(words), symtab_index,
                        text_index[i], 4, rela.size))

    sym = struct.Struct("<IIIBBH")
    symbytes = bytearray(sym.size * len(symbols))
    shndx = bytearray(4 * len(symbols))
    for k, (name, value, size, info, section) in enumerate(symbols):
        field = section
        if extended and (force_extended or section >= SHN_LORESERVE):
            field = SHN_XINDEX
        sym.pack_into(symbytes, k * sym.size, name, value, size, info, 0, field)
        struct.pack_into("<I", shndx, 4 * k, section if field == SHN_XINDEX else 0)
    symtab_offset = place(symbytes, 4)
    headers.append((shstr.add(".symtab"), SHT_SYMTAB, 0, symtab_offset, len(symbytes),
                    strtab_index, 1, 4, sym.size))
    strtab_offset = place(strtab.data, 1)
    headers.append((shstr.add(".strtab"), SHT_STRTAB, 0, strtab_offset, len(strtab.data), 0, 0, 1, 0))
    shstrtab_name = shstr.add(".shstrtab")
    if extended:
        shndx_name = shstr.add(".symtab_shndx")
    shstrtab_offset = place(shstr.data, 1)
    headers.append((shstrtab_name, SHT_STRTAB, 0, shstrtab_offset, len(shstr.data), 0, 0, 1, 0))
    if extended:
        shndx_offset = place(shndx, 4)
        headers.append((shndx_name, SHT_SYMTAB_SHNDX, 0, shndx_offset, len(shndx),
                        symtab_index, 0, 4, 4))
    assert len(headers) == total_sections

    # Extended numbering: e_shnum 0 and e_shstrndx SHN_XINDEX, with the real
    # values in section 0's sh_size and sh_link.
    if extended:
        headers[0] = (0, 0, 0, 0, total_sections, shstrtab_index, 0, 0, 0)
    shoff = place(b"", 4)
    shdr = struct.Struct("<IIIIIIIIII")
    table = bytearray(shdr.size * len(headers))
    for k, (name, kind, flags, offset, size, link, info, align, entsize) in enumerate(headers):
        shdr.pack_into(table, k * shdr.size, name, kind, flags, 0, offset, size, link, info,
                       align, entsize)
    body += table

    ident = b"\x7fELF" + bytes([1, 1, 1, 0]) + bytes(8)  # ELFCLASS32, LSB, version 1
    header = ident + struct.pack("<HHIIIIIHHHHHH", 1, EM_ZEQ21, 1, 0, 0, shoff, 0, 52, 0, 0,
                                 shdr.size, 0 if extended else total_sections,
                                 SHN_XINDEX if extended else shstrtab_index)
    assert len(header) == base
    return header + body


def i386_source(edges):
    lines = []
    for i, row in enumerate(edges):
        lines.append(f'\t.section .text.f{i},"ax",@progbits\n\t.p2align 2\n')
        if i == 0:
            lines.append(f"\t.globl {ENTRY}\n{ENTRY}:\n")
        lines.append(f"\t.globl f{i}\nf{i}:\n\t.long " + ", ".join(f"f{t}" for t in row) + "\n")
    return "".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=int, default=1)
    parser.add_argument("--sections", type=int, help="section count (overrides --scale)")
    parser.add_argument("--out", default=".")
    parser.add_argument("--seed", type=int, default=21)
    parser.add_argument("--no-i386", action="store_true", help="write only the ZEQ21 object")
    parser.add_argument("--extended", action="store_true",
                        help="extended section numbering even for few sections")
    args = parser.parse_args()
    count = args.sections if args.sections else SECTIONS_PER_SCALE * args.scale
    if count < 2:
        sys.exit("need at least two sections")
    tag = f"{args.scale}x" if not args.sections else f"{count}s"
    if args.extended:
        tag += "-extended"
    os.makedirs(args.out, exist_ok=True)
    edges = targets(count, args.seed)

    zeq_path = os.path.join(args.out, f"zeq-{tag}.o")
    with open(zeq_path + ".tmp", "wb") as f:
        f.write(zeq_object(edges, args.extended))
    os.replace(zeq_path + ".tmp", zeq_path)
    if args.no_i386:
        return
    source = os.path.join(args.out, f"i386-{tag}.s")
    with open(source, "w") as f:
        f.write(i386_source(edges))
    obj = os.path.join(args.out, f"i386-{tag}.o")
    subprocess.run(["as", "--32", source, "-o", obj + ".tmp"], check=True)
    os.replace(obj + ".tmp", obj)


if __name__ == "__main__":
    main()
