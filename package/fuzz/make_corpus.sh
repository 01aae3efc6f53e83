#!/usr/bin/env bash
# Rebuilds the reader fuzzer's seed corpus (package/fuzz/corpus): the text
# messages in package/fuzz/seeds, encoded by the schema tool, and a real
# 64-tile package (several message segments) built by zeq-codegen with the
# SDK stand-in of a build tree. The files carry no .zeqexe extension, which
# the repository ignores.
#
# Usage: package/fuzz/make_corpus.sh [build-dir]   (default: build, see scripts/main)
set -euo pipefail
cd "$(dirname "$0")"
build="$(cd ../.. && realpath "${1:-build}")"
mkdir -p corpus
for seed in seeds/*.txt; do
  name="$(basename "$seed" .txt)"
  grep -v '^#' "$seed" | capnp encode ../application.capnp Application > "corpus/$name"
done
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
TMPDIR="$tmp" ZEQ_KERNEL_CACHE="$tmp/cache" \
  "$build/driver/zeq-codegen" "corpus/built-64-tiles" --sdk "$build/sdk" --tiles 64 >/dev/null
