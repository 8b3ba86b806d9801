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
