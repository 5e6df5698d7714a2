#!/usr/bin/env bash
# The desktop program under Xvfb: no display, --agent, a second start, the
# start page's copy of the bridge script and its close by Escape, a job sent
# through the bridge script, the main window closed by a close request, a
# whole job run by keyboard (Ctrl+R, Ctrl+Enter), and a job whose main page's
# web process is killed. Screenshots of the start window and of the
# separated job are kept in ARTEFACT_DIR.
# usage: shell_test.sh INKRA X_CLOSE SOURCE_DIR ARTEFACT_DIR
set -euo pipefail
inkra=$1 x_close=$2 src=$3 art=$4
mkdir -p "$art"
. "$(dirname "$0")/common.sh"

step "without a display the program logs it and ends"
set +e
env -u DISPLAY timeout 20 "$inkra" >"$t/nodisplay.txt" 2>&1
rc=$?
set -e
[ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] || fail "no display: exit $rc"
grep -q "tidak ada layar" "$log" || fail "no display: nothing logged"
[ ! -e "$t/desk/ZELVANE" ] || fail "no display: the job folder was prepared"

start_xvfb

visible() { xdotool search --onlyvisible --name "$1" 2>/dev/null || true; }
wait_window() {  # title pattern, seconds
  for _ in $(seq $(($2 * 10))); do
    w=$(visible "$1" | head -n1)
    [ -n "$w" ] && { echo "$w"; return 0; }
    sleep 0.1
  done
  return 1
}
gone() {  # title pattern: waits up to 5 s until no such window is visible
  for _ in $(seq 50); do
    [ -z "$(visible "$1")" ] && return 0
    sleep 0.1
  done
  return 1
}
# The running program has been through its main loop: it has taken a request
# on its socket (not "front", so it only closes the connection). A window it
# had opened before would be mapped by then.
looped() {
  node -e '
    const s = require("net").connect(process.argv[1]);
    s.on("connect", () => s.end("ping"));
    s.on("close", () => process.exit(0));
    s.on("error", (e) => { console.error(e.message); process.exit(1); });
    s.resume();' "$t/.ZELVANE/ZELVANE.Hub"
}
# Waits (up to 15 s) until the screen shows more than blank fills, i.e. a page
# has painted, and keeps that screenshot as $1.
painted_shot() {
  for _ in $(seq 150); do
    if import -window root "$t/shot.png" 2>/dev/null &&
      [ "$(identify -format %k "$t/shot.png" 2>/dev/null || echo 0)" -gt 16 ]; then
      mv "$t/shot.png" "$1"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
# Waits (up to $2 s) until the log holds more than $3 lines matching $1.
log_count() { grep -c "$1" "$log" 2>/dev/null || true; }
wait_log() {
  for _ in $(seq $(($2 * 10))); do
    [ "$(log_count "$1")" -gt "$3" ] && return 0
    sleep 0.1
  done
  return 1
}

step "--agent opens no window"
"$inkra" --agent >"$t/agent.txt" 2>&1 &
agent=$!
pids+=($agent)
for _ in $(seq 100); do [ -S "$t/.ZELVANE/ZELVANE.Hub" ] && break; sleep 0.1; done
[ -S "$t/.ZELVANE/ZELVANE.Hub" ] || fail "no instance socket"
looped || fail "the agent took no request"
[ -z "$(visible Inkra)" ] || fail "--agent opened a window"

step "--agent while one runs exits 0 at once"
timeout 10 "$inkra" --agent || fail "second --agent: exit $?"
looped || fail "the agent took no request"
[ -z "$(visible Inkra)" ] || fail "second --agent opened a window"

step "a second start shows the start window and exits 0"
timeout 10 "$inkra" || fail "second start: exit $?"
wait_window '^Inkra$' 15 >/dev/null || fail "no start window"
kill -0 "$agent" || fail "the first process ended"
wait_log "ui ready" 15 0 || fail "the start page never reported ready"
painted_shot "$art/start-window.png" || fail "the start window shows no page"

step "the start page copies the bridge script and closes by Escape"
start_win=$(visible '^Inkra$' | head -n1)
xdotool windowfocus --sync "$start_win"
xdotool key Tab Return  # "Done, next" puts the script on the clipboard
copied=no
for _ in $(seq 50); do
  xclip -o -selection clipboard >"$t/clip.txt" 2>/dev/null && cmp -s "$t/clip.txt" "$src/resources/bridge.js" &&
    { copied=yes; break; }
  sleep 0.1
done
[ "$copied" = yes ] || fail "the clipboard does not hold the bridge script byte for byte"
xdotool key Escape
gone '^Inkra$' || fail "Escape did not close the start window"
kill -0 "$agent" || fail "closing the start window ended the program"

step "a job opens the main window"
ready_before=$(log_count "ui ready")
node "$src/tools/send-job" "$src/tests/fixtures/sample-artwork.png" --desktop "$t/desk" --out "$t/layers" \
  --timeout 120 >"$t/send.txt" 2>&1 &
send=$!
pids+=($send)
main_win=$(wait_window 'Color Separation' 30) || fail "no main window"
# The job closes the start window before it opens the main one; the main
# page's "ui ready" comes after both.
wait_log "ui ready" 30 "$ready_before" || fail "the main page never reported ready"
[ -z "$(visible '^Inkra$')" ] || fail "the start window stayed open"
painted_shot "$art/main-window.png" || fail "the main window shows no page"

step "a close request on the main window writes the cancel answer"
"$x_close" "$main_win" || fail "x_close"
set +e
wait "$send"
send_rc=$?
set -e
cat "$t/send.txt"
[ "$send_rc" -eq 1 ] && grep -q "cancelled" "$t/send.txt" || fail "send-job: exit $send_rc, no cancel"
[ -z "$(visible 'Color Separation')" ] || fail "the main window stayed open"
grep -q "job diterima" "$log" || fail "no job in the log"
kill -0 "$agent" || fail "closing the main window ended the program"

step "a whole job by keyboard: Ctrl+R separates, Ctrl+Enter applies"
ready_before=$(log_count "ui ready")
runs_before=$(log_count "ui: run ")
node "$src/tools/send-job" "$src/tests/fixtures/sample-artwork.png" --desktop "$t/desk" --out "$t/layers" \
  --timeout 240 >"$t/send.txt" 2>&1 &
send=$!
pids+=($send)
main_win=$(wait_window 'Color Separation' 30) || fail "no main window for the second job"
wait_log "ui ready" 30 "$ready_before" || fail "the main page never reported ready"
xdotool windowfocus --sync "$main_win"
xdotool key ctrl+r
# The page logs the end of the run; only a finished run can be applied.
wait_log "ui: run " 240 "$runs_before" || fail "the run never ended"
grep "ui: run " "$log" | tail -n1
grep "ui: run " "$log" | tail -n1 | grep -q "ui: run done" || fail "the run failed"
painted_shot "$art/main-window-separated.png" || true
xdotool windowfocus --sync "$main_win"
xdotool key ctrl+Return
set +e
wait "$send"
send_rc=$?
set -e
cat "$t/send.txt"
[ "$send_rc" -eq 0 ] || fail "send-job: exit $send_rc, no layers"
[ -s "$t/layers/layers.txt" ] || fail "no layers came back"
echo "$(wc -l <"$t/layers/layers.txt") layer(s) came back"
# The answer is written before the window closes (from the main loop).
gone 'Color Separation' || fail "the main window stayed open after apply"
grep -q "ui: ERROR" "$log" && fail "the pages reported an error"
kill -0 "$agent" || fail "the program ended"

step "a main page whose web process dies gives the job back"
ready_before=$(log_count "ui ready")
node "$src/tools/send-job" "$src/tests/fixtures/sample-artwork.png" --desktop "$t/desk" --out "$t/layers3" \
  --timeout 120 >"$t/send.txt" 2>&1 &
send=$!
pids+=($send)
wait_window 'Color Separation' 30 >/dev/null || fail "no main window for the third job"
wait_log "ui ready" 30 "$ready_before" || fail "the main page never reported ready"
web=$(pgrep -P "$agent" -f WebKitWebProcess || true)
[ -n "$web" ] || fail "no web process under the program"
kill -9 $web
set +e
wait "$send"
send_rc=$?
set -e
cat "$t/send.txt"
[ "$send_rc" -eq 1 ] && grep -q "cancelled" "$t/send.txt" || fail "send-job: exit $send_rc, no cancel"
[ -z "$(visible 'Color Separation')" ] || fail "the dead main window stayed open"
kill -0 "$agent" || fail "the program ended with its web process"

echo "shell test passed"
