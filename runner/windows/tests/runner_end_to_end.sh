#!/usr/bin/env bash
# Runs merrowlantern.exe under Wine with the stand-in UI engine and checks its
# exit code, its standard error and the stand-ins' trace.
#
#   runner_end_to_end.sh STATE BIN_DIR CASE
#
# CASE: arguments, no-arguments, view-refused.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
state="$1"
bin="$2"
case_name="$3"

work="$(mktemp -d "${TMPDIR:-/tmp}/merrowlantern-e2e.XXXXXX")"
trap 'rm -rf "$work"' EXIT
trace="$work/trace.txt"
: >"$trace"

failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
# The trace has a line starting with the text.
has() { PREFIX="$1" awk 'index($0, ENVIRON["PREFIX"]) == 1 { found = 1 } END { exit !found }' "$trace"; }
expect_line() { has "$1" || fail "no trace line starting with: $1"; }
expect_no_line() { if has "$1"; then fail "unexpected trace line: $1"; fi; }
line_number() { grep -n -F -- "$1" "$trace" | head -n1 | cut -d: -f1; }
expect_before() {
  local a b
  a="$(line_number "$1")"
  b="$(line_number "$2")"
  if [[ -z "$a" || -z "$b" || "$a" -ge "$b" ]]; then fail "expected '$1' before '$2'"; fi
}
expect_arguments() {
  local expected="$1" actual
  actual="$(grep -E '^app-' "$trace" | tr '\n' '|')"
  [[ "$actual" == "$expected" ]] || fail "app saw '$actual', expected '$expected'"
}

run_runner() {
  local status=0
  UI_ENGINE_STANDIN_TRACE="Z:${trace//\//\\}" \
    bash "$here/wine_session.sh" run "$state" "$bin" merrowlantern.exe "$@" \
    >"$work/stdout" 2>"$work/stderr" || status=$?
  if [[ $status -eq 77 ]]; then
    cat "$work/stdout"
    exit 77
  fi
  echo "$status"
}

# A run that shows the window and closes it once the first frame is up.
shown_and_closed() {
  local status
  status="$(UI_ENGINE_STANDIN_CLOSE=first-frame run_runner "$@")"
  [[ "$status" == 0 ]] || fail "exit code $status after the window was closed, expected 0"
  expect_line 'create-view-controller width='
  # the manifest's per-monitor DPI awareness is in force
  expect_line 'dpi-awareness 2'
  grep -qF ' assets=data\ui_assets icu=data\icudtl.dat app=data\app.so entrypoint=(default) ' "$trace" ||
    fail "project paths or entry point not as expected"
  grep -qF ' settings=0,0,0,0,0' "$trace" || fail "engine settings not all zero"
  expect_line 'plugin-registrar SecureStoragePlugin'
  expect_before 'plugin-registered secure-storage' 'plugin-registrar AudioRecorderPlugin'
  expect_before 'plugin-registered audio-recorder' 'set-next-frame-callback'
  expect_before 'set-next-frame-callback' 'force-redraw'
  expect_line 'next-frame-callback before visible=0'
  expect_line 'next-frame-callback after visible=1 window=10,10,1280,720'
  expect_before 'next-frame-callback after' 'destroy-view-controller'
  # the view goes with the window, before the quit message is posted
  expect_line 'destroy-view-controller quit-pending=0'
  expect_line 'view-destroyed quit-pending=0'
}

case "$case_name" in
  arguments)
    shown_and_closed a "b c"
    expect_arguments 'app-main argc=2|app-argument 0 61|app-argument 1 622063|'
    ;;
  no-arguments)
    shown_and_closed
    expect_arguments 'app-main argc=0|'
    ;;
  view-refused)
    status="$(UI_ENGINE_STANDIN_FAIL=view run_runner)"
    [[ "$status" == 1 ]] || fail "exit code $status when the view was refused, expected 1"
    tr -d '\r' <"$work/stderr" | grep -qxF 'Failed to create view controller.' || fail "no failure text on standard error"
    expect_line 'view-controller-refused'
    expect_no_line 'plugin-registered'
    expect_no_line 'set-next-frame-callback'
    expect_no_line 'app-main'
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac

if ((failures > 0)); then
  echo "--- trace"
  cat "$trace"
  echo "--- standard error"
  cat "$work/stderr"
  exit 1
fi
echo "$case_name: passed"
