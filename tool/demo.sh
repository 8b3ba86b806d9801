#!/usr/bin/env bash
# A short tour of vorav on the sample files in tests/data/vectors.
# Usage: demo.sh PATH-TO-VORAV
set -euo pipefail

vorav=$(realpath "${1:?usage: demo.sh PATH-TO-VORAV}")
data=$(realpath "$(dirname "$0")/../tests/data/vectors")
# Scratch folder for anything the tour writes; removed at the end.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

section() { printf '\n== %s\n' "$*"; }

section "SHA-1 digests of sample files: vorav s text.txt code.elf zeros.bin empty.bin"
(cd "$data" && "$vorav" s text.txt code.elf zeros.bin empty.bin)

section "Compress with each model of configs/: vorav c levelN.cfg levelN text.txt code.elf zeros.bin"
configs=$(realpath "$(dirname "$0")/../configs")
cp "$data/text.txt" "$data/code.elf" "$data/zeros.bin" "$work/"
for cfg in "$configs"/level*.cfg; do
  name=$(basename "$cfg" .cfg)
  printf -- '-- %s\n' "$name"
  # The per-file lines and the summary: input bytes -> archive bytes.
  (cd "$work" && "$vorav" c "$cfg" "$name" text.txt code.elf zeros.bin | grep -- ' -> ')
done

section "List each archive: vorav l levelN"
for cfg in "$configs"/level*.cfg; do
  name=$(basename "$cfg" .cfg)
  (cd "$work" && "$vorav" l "$name")
done

section "Decompress and verify each archive: vorav d levelN out"
for cfg in "$configs"/level*.cfg; do
  name=$(basename "$cfg" .cfg)
  printf -- '-- %s\n' "$name"
  # The segment result lines (after their progress lines) and the summary.
  (cd "$work" && "$vorav" d "$name" "$name.out" | tr '\r' '\n' | grep -E ' (OK|VERIFY ERROR!|Not verified)$|errors in')
  cmp "$work/$name.out" <(cat "$work/text.txt" "$work/code.elf" "$work/zeros.bin")
done
