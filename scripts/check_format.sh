#!/usr/bin/env bash
# Fails (listing them) when a C++ file of src/, tests/ or bench/ differs from
# what the project's .clang-format makes of it. `clang-format -i` on the
# named files mends it.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(find src tests bench \( -name '*.cc' -o -name '*.h' \) | sort)
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "not formatted: run clang-format -i on the files above" >&2
  exit 1
fi
echo "format: ${#files[@]} files follow .clang-format"
