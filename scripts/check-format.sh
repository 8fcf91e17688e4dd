#!/usr/bin/env bash
# Checks that every C++ source of the tree keeps the project's own format (.clang-format), as
# Debian's clang-format 14 writes it; names the files that do not. To reformat them:
#   clang-format-14 -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ]; then
  echo "clang-format-14 is missing: scripts/install-deps.sh test installs it" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find app fanout http runtime tests bench fuzz -name '*.cpp' -o -name '*.h')
fi
"$fmt" --dry-run -Werror "${files[@]}"
echo "${#files[@]} files keep the format"
