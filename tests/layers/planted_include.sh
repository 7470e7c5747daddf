#!/bin/sh
# The include check must fail on every wrong include, however it is written: plants each one in a
# copy of the tree and expects it named; then the same copy without them must pass, so the check
# does not fail the ordinary includes of the tree either.
set -eu
root=$1
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -r "$root/src" "$root/tools" "$root/ARCHITECTURE.md" "$copy/"

# One planted include per line: the file it goes into, the include, the error it must give.
cat > "$copy/planted" <<'EOF'
src/store/log.cpp|#include "shell/desktop/desktop_windows.h"|src/store/log.cpp:.*src/store may not include shell/desktop/desktop_windows.h
src/session/beacon.cpp|#include <gtk/gtk.h>|src/session/beacon.cpp:.*src/session may not include GTK
src/session/beacon.cpp|#include "../shell/commands/dispatcher.h"|src/session/beacon.cpp:.*src/session may not include shell/commands/dispatcher.h
src/session/beacon.cpp|#include "./../store/../shell/commands/dispatcher.h"|src/session/beacon.cpp:.*"./../store/../shell/commands/dispatcher.h": src/session may not include shell/commands/dispatcher.h
src/store/log.cpp|#include <session/beacon.h>|src/store/log.cpp:.*src/store may not include session/beacon.h
src/store/log.cpp|#include "../../tools/host-sim/host_sim.h"|src/store/log.cpp:.*src/store may not include tools/host-sim/host_sim.h
src/store/log.cpp|#include "../../../outside.h"|src/store/log.cpp:.*outside.h.*leaves the checkout
src/store/log.cpp|#  include   "platform/p2p/endpoint.h"|src/store/log.cpp:.*src/store may not include platform/p2p/endpoint.h
src/session/beacon.cpp|#include <glib-object.h>|src/session/beacon.cpp:.*src/session may not include GLib
src/session/beacon.cpp|#include <gmodule.h>|src/session/beacon.cpp:.*src/session may not include GLib
src/session/beacon.cpp|#include <libsoup/soup.h>|src/session/beacon.cpp:.*src/session may not include WebKitGTK
src/downloads/worker.cpp|#include <cairo.h>|src/downloads/worker.cpp:.*src/downloads may not include GTK
src/downloads/worker.cpp|#include <xcb/xcb.h>|src/downloads/worker.cpp:.*src/downloads may not include X11
src/downloads/panel_scripts.cpp|#include "store/json_text.h"|src/downloads/panel_scripts.cpp:.*src/downloads may not include store/json_text.h
src/shell/assets/asset_pack.cpp|#include <sodium.h>|src/shell/assets/asset_pack.cpp:.*src/shell/assets may not include libsodium
src/shell/assets/asset_pack.cpp|#include "platform/system/private_files.h"|src/shell/assets/asset_pack.cpp:.*src/shell/assets may not include platform/system/private_files.h
src/store/log.cpp|#include <yaml.h>|src/store/log.cpp:.*<yaml.h>: no library of the check owns it
src/store/log.cpp|#include HEADER_OF_THE_DAY|src/store/log.cpp:.*an include the check cannot read
src/session/planted.inc|#include <gio/gio.h>|src/session/planted.inc:.*src/session may not include GIO
src/session/planted.ipp|#include <sodium.h>|src/session/planted.ipp:.*src/session may not include libsodium
src/session/planted.hh|#include <webkit2/webkit2.h>|src/session/planted.hh:.*src/session may not include WebKitGTK
src/session/planted.cxx|#include <curl/curl.h>|src/session/planted.cxx:.*src/session may not include libcurl
src/session/planted.h.in|#include <gnutls/gnutls.h>|src/session/planted.h.in:.*src/session may not include GnuTLS
EOF

planted=0
while IFS='|' read -r file line expected; do
  printf '%s\n' "$line" >> "$copy/$file"
  planted=$((planted + 1))
done < "$copy/planted"

if python3 "$root/scripts/check-includes" "$copy" 2> "$copy/errors"; then
  echo "planted_include: the check passed a tree with $planted wrong includes" >&2
  exit 1
fi
cat "$copy/errors"
missed=0
while IFS='|' read -r file line expected; do
  if ! grep -q -- "$expected" "$copy/errors"; then
    echo "planted_include: not named: $line in $file" >&2
    missed=$((missed + 1))
  fi
done < "$copy/planted"
if [ "$missed" -ne 0 ]; then
  echo "planted_include: $missed of $planted wrong includes passed the check" >&2
  exit 1
fi
echo "planted_include: all $planted wrong includes were named"

# The tree as it is, with the allowed forms planted beside: its own folder through "..", a quoted
# include of a file beside it, a project header the row names in angle brackets.
rm -rf "$copy/src" "$copy/tools"
cp -r "$root/src" "$root/tools" "$copy/"
echo '#include "../store/log.h"' >> "$copy/src/store/recent_connections.cpp"
echo '#include "../../common/error.h"' >> "$copy/src/platform/system/known_folders.cpp"
echo '#include <store/log.h>' >> "$copy/src/session/beacon.cpp"
echo '#include "host_sim.h"' >> "$copy/tools/host-sim/main.cpp"
python3 "$root/scripts/check-includes" "$copy"
