#!/usr/bin/env bash
# Fails if a tracked C++ source is not as clang-format 14 (Debian 12's, clang-format-14) formats it
# with .clang-format. Other versions lay out some constructs differently, so the check uses 14
# and refuses another. Usage: bash scripts/check_format.sh; CLANG_FORMAT=path names the binary.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format="${CLANG_FORMAT:-clang-format-14}"
if ! command -v "$clang_format" > /dev/null; then
    echo "check_format: $clang_format is not installed (bash scripts/deps.sh test)" >&2
    exit 1
fi
version="$("$clang_format" --version)"
if [[ ! "$version" =~ version\ 14\. ]]; then
    echo "check_format: the tree is formatted with clang-format 14, not: $version" >&2
    exit 1
fi
mapfile -t sources < <(git ls-files -- '*.cpp' '*.h')
"$clang_format" --dry-run -Werror "${sources[@]}"
echo "check_format: ${#sources[@]} files as $version formats them"
