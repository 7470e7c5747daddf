#!/bin/sh
# The include check must fail on a wrong include: plants a shell header in the store and a GTK
# header in the engine, in a copy of the tree, and expects both to be named.
set -eu
root=$1
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -r "$root/src" "$root/tools" "$root/ARCHITECTURE.md" "$copy/"
echo '#include "shell/desktop/desktop_windows.h"' >> "$copy/src/store/log.cpp"
echo '#include <gtk/gtk.h>' >> "$copy/src/session/beacon.cpp"
if python3 "$root/scripts/check-includes" "$copy" 2> "$copy/errors"; then
  echo "planted_include: the check passed a tree with two wrong includes" >&2
  exit 1
fi
cat "$copy/errors"
grep -q 'src/store/log.cpp:.*src/store may not include shell/desktop/desktop_windows.h' "$copy/errors"
grep -q 'src/session/beacon.cpp:.*src/session may not include GTK' "$copy/errors"
echo "planted_include: both wrong includes were named"
