#!/bin/sh
# Started by WebKitWebDriver in place of the program: takes the session's settings from the run
# folder, runs zerny-viewer with the driver's arguments and records its process id and exit status,
# which the driver itself does not report.
run_dir=${ZERNY_TEST_RUN_DIR:?}
[ -f "$run_dir/session.env" ] && . "$run_dir/session.env"
rm -f "$run_dir/viewer.status"
"${ZERNY_VIEWER:?}" "$@" &
child=$!
echo "$child" > "$run_dir/viewer.pid"
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
while :; do
  wait "$child"; status=$?
  kill -0 "$child" 2>/dev/null || break
done
echo "$status" > "$run_dir/viewer.status"
exit "$status"
