#!/usr/bin/env bash
# clang-format (the .clang-format at the root) over every C, C++ and Objective-C++ file the project
# writes: src/, test/native/, test/fixtures/, test/support/ (the macOS declarations included: they
# are written here, in this style, not copied from an SDK) and bench/.
#
#   scripts/format-cpp.sh            formats them in place (`npm run format:cpp`)
#   scripts/format-cpp.sh --check    changes nothing; lists each file that clang-format would
#                                    change, with its first differences, and fails if there is one
#                                    (`npm run format:cpp:check`)
#
# CLANG_FORMAT names another clang-format than the one on PATH. Versions lay out some code
# differently; CI's is Debian's clang-format 14.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case ${1:-} in
  '') ;;
  --check) check=1 ;;
  *) sed -n '6,9p' "$0" | sed 's/^# *//' >&2; exit 2 ;;
esac

format=${CLANG_FORMAT:-clang-format}
if ! command -v "$format" >/dev/null 2>&1; then
  echo "format-cpp: $format is not installed (Debian: apt-get install clang-format)" >&2
  exit 2
fi

files=()
mapfile -d '' files < <(find src test/native test/fixtures test/support bench -type f \
  \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.m' -o -name '*.mm' \) \
  -print0 | sort -z)

if ((!check)); then
  "$format" -i "${files[@]}"
  exit 0
fi

changed=0
for file in "${files[@]}"; do
  if ! report=$("$format" --dry-run -Werror --ferror-limit=3 "$file" 2>&1); then
    echo "$report"
    changed=$((changed + 1))
  fi
done
if ((changed)); then
  echo "format-cpp: clang-format would change $changed of ${#files[@]} files; \`npm run format:cpp\` formats them" >&2
  exit 1
fi
echo "format-cpp: all ${#files[@]} files are as clang-format lays them out ($("$format" --version))"
