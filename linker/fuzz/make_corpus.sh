#!/usr/bin/env bash
# Rebuilds the fuzzer's seed corpus (linker/fuzz/corpus) from the YAML objects
# in linker/fuzz/seeds and a small object of the benchmark generator.
set -euo pipefail
cd "$(dirname "$0")"
yaml2obj="$(command -v yaml2obj || command -v yaml2obj-14)"
mkdir -p corpus
for seed in seeds/*.yaml; do
  name="$(basename "$seed" .yaml)"
  "$yaml2obj" "$seed" -o "corpus/$name.o"
done
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
python3 ../bench/gen_objects.py --sections 8 --no-i386 --out "$tmp"
python3 ../bench/gen_objects.py --sections 6 --extended --no-i386 --out "$tmp"
cp "$tmp/zeq-8s.o" corpus/generated.o
cp "$tmp/zeq-6s-extended.o" corpus/generated-extended.o
