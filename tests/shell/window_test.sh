#!/usr/bin/env bash
# The program's windows under Xvfb and a window manager that refuses to raise
# them: both windows carry the program's icon at every size, a window that
# cannot come to the front asks for attention with the urgency hint (at its
# opening and at a second start) and drops it once active; once windows can
# be raised again, none asks for attention. Every wait is on a state: a
# window, a hint, a log line.
# usage: window_test.sh INKRA X_WINDOW X_CLOSE SOURCE_DIR
set -euo pipefail
inkra=$1 x_window=$2 x_close=$3 src=$4
. "$(dirname "$0")/common.sh"

# Polls a command until its output matches a pattern (ten tries a second).
await() {  # seconds what pattern command...
  local secs=$1 what=$2 pattern=$3
  shift 3
  for _ in $(seq $((secs * 10))); do
    "$@" 2>/dev/null | grep -Eq "$pattern" && return 0
    sleep 0.1
  done
  fail "$what"
}
count() { grep -c "$1" "$log" 2>/dev/null || true; }

start_xvfb

"$x_window" refusing-wm >"$t/wm.txt" &
wm=$!
pids+=($wm)
await 10 "the refusing window manager did not start" '^ready$' cat "$t/wm.txt"

# Waits for a visible window of that title and prints its id (sed reads on,
# so xdotool never meets a closed pipe).
wait_window() {  # title pattern, seconds
  local w
  for _ in $(seq $(($2 * 10))); do
    w=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | sed -n 1p || true)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}
# Every icon size, and at 32 px and up the logo's mark: a dark dot at the
# centre on the lime ground.
check_icons() {  # window what
  "$x_window" icons "$1" >"$t/icons.txt" || fail "$2: no icon"
  for s in 16 32 48 64 128; do
    grep -q "^${s}x${s} " "$t/icons.txt" || { cat "$t/icons.txt"; fail "$2: no ${s}x${s} icon"; }
  done
  while read -r size centre side; do
    [ "${size%%x*}" -ge 32 ] || continue
    c=${centre#centre=} g=${side#side=}
    [ $((16#${c:0:2})) -lt 64 ] && [ $((16#${c:2:2})) -lt 64 ] && [ $((16#${c:4:2})) -lt 64 ] &&
      [ $((16#${g:2:2})) -gt 192 ] && [ $((16#${g:4:2})) -lt 128 ] ||
      { cat "$t/icons.txt"; fail "$2: the $size icon is not the logo's mark"; }
  done <"$t/icons.txt"
}

step "a second start opens the start window, which the manager leaves behind: it asks for attention"
"$inkra" --agent >"$t/agent.txt" 2>&1 &
agent=$!
pids+=($agent)
await 10 "no instance socket" . find "$t/.ZELVANE" -name ZELVANE.Hub -type s
timeout 10 "$inkra" || fail "second start: exit $?"
start_win=$(wait_window '^Inkra$' 30) || fail "no start window"
check_icons "$start_win" "start window"
await 10 "the start window never asked for attention" '^1$' "$x_window" urgent "$start_win"
grep -q "jendela tidak bisa ke depan, ditandai: Inkra" "$log" || fail "the refusal is not in the log"

step "focused, it drops the hint"
xdotool windowfocus --sync "$start_win"
await 10 "the hint stayed on the focused window" '^0$' "$x_window" urgent "$start_win"

step "a further start cannot raise the open window either: the hint comes back"
"$x_window" blur
marked=$(count "ditandai: Inkra")
timeout 10 "$inkra" || fail "third start: exit $?"
await 10 "a start that could not raise the window left no hint" '^1$' "$x_window" urgent "$start_win"
[ "$(count "ditandai: Inkra")" -gt "$marked" ] || fail "the second refusal is not in the log"

step "the main window carries the icon too, and asks for attention"
node "$src/tools/send-job" "$src/tests/fixtures/sample-artwork.png" --desktop "$t/desk" --out "$t/layers" \
  --timeout 120 >"$t/send.txt" 2>&1 &
send=$!
pids+=($send)
main_win=$(wait_window 'Color Separation' 30) || fail "no main window"
check_icons "$main_win" "main window"
await 10 "the main window never asked for attention" '^1$' "$x_window" urgent "$main_win"
"$x_close" "$main_win" || fail "x_close"
set +e
wait "$send"
send_rc=$?
set -e
[ "$send_rc" -eq 1 ] || { cat "$t/send.txt"; fail "send-job: exit $send_rc, expected the cancel"; }

step "without the refusing manager a window comes to the front and asks for nothing"
kill -TERM "$wm"
wait "$wm" || true
checks=$(count ": Inkra$")
timeout 10 "$inkra" || fail "start without the manager: exit $?"
start_win=$(wait_window '^Inkra$' 30) || fail "no start window"
await 10 "the start window did not take the focus" "^$start_win\$" xdotool getwindowfocus
# Once the program has looked (on a busy machine the focus may come after
# the look, and the hint then goes with it), the window asks for nothing.
await 10 "the program never looked whether the window came to the front" . sh -c \
  "[ \$(grep -c ': Inkra\$' '$log') -gt $checks ] && echo y"
await 10 "a window at the front asks for attention" '^0$' "$x_window" urgent "$start_win"
kill -0 "$agent" || fail "the program ended"

echo "window test passed"
