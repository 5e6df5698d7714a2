# Sourced by the Xvfb suites after `set -euo pipefail`: a temporary home $t
# with its own runtime, desktop and application-data folders (no
# application-data folder yet, as on a fresh account: the program makes it),
# the program's log $log, the processes in pids that end with the suite,
# fail and step, and start_xvfb, which sets DISPLAY.
t=$(mktemp -d /tmp/inkra-shell-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$t"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$t/app/ZELVANE/ZELVANE.log" ] && { echo "-- log"; cat "$t/app/ZELVANE/ZELVANE.log"; }
  exit 1
}
step() { echo "== $*"; }

mkdir -p "$t/run" "$t/desk" "$t/config"
chmod 700 "$t/run"
export HOME=$t XDG_RUNTIME_DIR=$t/run XDG_DESKTOP_DIR=$t/desk APPDATA=$t/app XDG_CONFIG_HOME=$t/config
export XDG_CACHE_HOME=$t/cache NO_AT_BRIDGE=1 GTK_A11Y=none WEBKIT_DISABLE_DMABUF_RENDERER=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
log=$t/app/ZELVANE/ZELVANE.log

start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$t/display" 2>"$t/xvfb.txt" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$t/display" ] && break; sleep 0.1; done
  [ -s "$t/display" ] || fail "Xvfb did not start"
  export DISPLAY=:$(head -n1 "$t/display")
}
