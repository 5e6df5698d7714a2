#!/usr/bin/env bash
# The single-instance lock of the desktop program under Xvfb:
# - a start from another environment (no runtime folder, other config
#   folders) finds the running program, ends at once and leaves the job that
#   the running program holds alone;
# - a name that another local user took first does not keep it from starting;
# - a lock folder that is not the user's keeps it from starting, and the user
#   is told so in a message box, not only in the log.
# usage: instance_test.sh INKRA X_CLOSE HOLD_NAME SOURCE_DIR
set -euo pipefail
inkra=$1 x_close=$2 hold_name=$3 src=$4
. "$(dirname "$0")/common.sh"
# until CONDITION...: true as soon as it holds, false when it has not within 30 s.
until_true() {
  for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
  return 1
}

lock=$t/.ZELVANE/ZELVANE.Hub
job=$t/desk/ZELVANE/job
# The same user in a terminal: no runtime folder, config folders of its own.
mkdir -p "$t/other-config"
other_env=(env -u XDG_RUNTIME_DIR XDG_CONFIG_HOME="$t/other-config")

start_xvfb
visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null || true; }
shown() { [ -n "$(visible "$1")" ]; }
socket_there() { [ -S "$lock" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }

step "a start from another environment leaves the running program's job alone"
"$inkra" --agent >"$t/first.txt" 2>&1 &
first=$!
pids+=($first)
until_true socket_there || fail "no instance socket at $lock"
node "$src/tools/send-job" "$src/tests/fixtures/sample-artwork.png" --desktop "$t/desk" --out "$t/layers" \
  --timeout 120 >"$t/send.txt" 2>&1 &
send=$!
pids+=($send)
until_true shown "Color Separation" || { cat "$t/send.txt"; fail "no main window"; }
[ -e "$job/taken.txt" ] || fail "the job was not claimed"
"${other_env[@]}" timeout 20 "$inkra" --agent || fail "a second --agent from another environment: exit $?"
"${other_env[@]}" timeout 20 "$inkra" || fail "a second start from another environment: exit $?"
[ -e "$job/taken.txt" ] && [ ! -e "$job/result.txt" ] || fail "the second start answered the held job"
grep -q "job terputus" "$log" && fail "the second start cancelled the held job"
shown 'Color Separation' || fail "the main window went away"
kill -0 "$first" || fail "the first process ended"
"$x_close" "$(visible 'Color Separation' | head -n1)" || fail "x_close"
set +e
wait "$send"
send_rc=$?
set -e
[ "$send_rc" -eq 1 ] && grep -q "cancelled" "$t/send.txt" || { cat "$t/send.txt"; fail "send-job: exit $send_rc"; }
kill "$first"
until_true gone "$first" || fail "the first process did not end"

if [ "$(id -u)" -eq 0 ]; then
  step "a name another user bound first does not keep the program from starting"
  # The per-uid abstract name that the program once fell back on.
  coproc holder { exec "$hold_name" 65534 "ZELVANE.Hub.$(id -u)"; }
  pids+=($holder_PID)
  read -r -t 10 word <&"${holder[0]}" && [ "$word" = ready ] || fail "hold_name did not bind the name"
  rm "$lock"  # the socket file the first left; a new one must appear
  "${other_env[@]}" "$inkra" --agent >"$t/squatted.txt" 2>&1 &
  agent=$!
  pids+=($agent)
  until_true socket_there || { cat "$t/squatted.txt"; fail "the program did not take its lock"; }
  kill -0 "$agent" || fail "the program ended"
  kill "$agent"
  until_true gone "$agent" || fail "the program did not end"
  kill "$holder_PID"
fi

step "a lock folder that is not the user's: a message box, exit 1"
rm -rf "$t/.ZELVANE"
if [ "$(id -u)" -eq 0 ]; then
  mkdir -m 700 "$t/.ZELVANE" && chown 65534:65534 "$t/.ZELVANE"
else
  mkdir -m 700 "$t/elsewhere" && ln -s "$t/elsewhere" "$t/.ZELVANE"
fi
"$inkra" >"$t/refused.txt" 2>&1 &
refused=$!
pids+=($refused)
dialog() {
  local w
  for w in $(visible '^Inkra$'); do
    xprop -id "$w" _NET_WM_WINDOW_TYPE | grep -q _NET_WM_WINDOW_TYPE_DIALOG && { echo "$w"; return 0; }
  done
  return 1
}
until_true dialog >/dev/null || fail "no message box"
grep -q "kunci satu proses gagal $t/.ZELVANE" "$log" || fail "the lock failure was not logged"
kill -0 "$refused" || fail "the program ended before the message box was closed"
"$x_close" "$(dialog)" || fail "x_close"
until_true gone "$refused" || fail "the program lives on after the message box"
set +e
wait "$refused"
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "exit $rc after the message box"
[ ! -e "$t/.ZELVANE/ZELVANE.Hub" ] && [ ! -e "$t/elsewhere/ZELVANE.Hub" ] || fail "a socket in a folder not the user's"

echo "instance test passed"
