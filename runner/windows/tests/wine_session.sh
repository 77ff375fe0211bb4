#!/usr/bin/env bash
# The Wine session that the Windows tests of one test run share: a private
# prefix under a temporary folder, an X server of its own (Xvfb) and a
# persistent wineserver, so that the slow first start of a prefix happens once.
# Wine's own temporary folder (the wineserver's socket folder, "wine-XXXXXX",
# which outlives the server) is inside the session's folder too, so that
# stopping the session leaves nothing behind.
#
#   wine_session.sh start STATE           set up; the session's variables go to STATE
#   wine_session.sh stop STATE            end the session, remove the prefix
#   wine_session.sh run STATE DIR CMD...  run a Windows program in DIR within the session
#
# Exits with 77 (test skipped) when Wine or Xvfb is not installed.
set -euo pipefail

for tool in wine wineserver Xvfb; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed: the Windows tests are skipped"
    exit 77
  fi
done

# No Mono or Gecko (their installers would wait for an answer), and no menu
# entries written into the user's desktop folders.
overrides="mscoree,mshtml=;winemenubuilder.exe=d"

command="$1"
state="$2"
shift 2

# Without a window manager Wine waits for one on every window it maps; the
# windows are left to Wine (unmanaged), which also draws their title bars.
unmanaged_windows() {
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f
}

start() {
  local root
  root="$(mktemp -d "${TMPDIR:-/tmp}/merrowlantern-wine.XXXXXX")"
  mkdir "$root/tmp"
  cat >"$state" <<STATE
WINE_SESSION_ROOT='$root'
WINE_SESSION_TMPDIR='$root/tmp'
STATE
  export WINEPREFIX="$root/prefix" WINEARCH=win64 WINEDEBUG=-all TMPDIR="$root/tmp"
  export WINEDLLOVERRIDES="$overrides"

  # Xvfb picks a free display itself and writes its number to descriptor 3.
  setsid Xvfb -displayfd 3 -screen 0 2560x1600x24 -nolisten tcp -noreset \
    3>"$root/display" </dev/null >"$root/xvfb.log" 2>&1 &
  local xvfb_pid=$!
  echo "XVFB_PID=$xvfb_pid" >>"$state"
  local waited=0
  while [[ ! -s "$root/display" ]] || ! grep -q $'\n' "$root/display"; do
    if ! kill -0 "$xvfb_pid" 2>/dev/null || ((waited >= 200)); then
      echo "Xvfb did not start:" >&2
      cat "$root/xvfb.log" >&2
      exit 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
  local display=":$(head -n1 "$root/display")"
  cat >>"$state" <<STATE
DISPLAY='$display'
WINEPREFIX='$WINEPREFIX'
STATE
  export DISPLAY="$display"

  mkdir "$WINEPREFIX"
  setsid wineserver -p </dev/null >"$root/wineserver.log" 2>&1
  if ! (wine wineboot -i && unmanaged_windows) </dev/null >"$root/wineboot.log" 2>&1; then
    echo "the Wine prefix could not be made:" >&2
    cat "$root/wineboot.log" >&2
    exit 1
  fi
  echo "Wine session in $root on display $display"
}

load() {
  if [[ ! -f "$state" ]]; then
    echo "no Wine session (its set-up test did not run or failed)" >&2
    exit 1
  fi
  # shellcheck disable=SC1090
  source "$state"
  export DISPLAY WINEPREFIX WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="$overrides"
  export TMPDIR="$WINE_SESSION_TMPDIR"
}

stop() {
  [[ -f "$state" ]] || return 0
  load
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if [[ -n "${XVFB_PID:-}" ]]; then kill "$XVFB_PID" 2>/dev/null || true; fi
  rm -rf "${WINE_SESSION_ROOT:?}"
  rm -f "$state"
}

run() {
  load
  local dir="$1"
  shift
  cd "$dir"
  # A program that hangs fails its test instead of holding up the run.
  exec timeout -k 5 60 wine "$@"
}

case "$command" in
  start) start ;;
  stop) stop ;;
  run) run "$@" ;;
  *)
    echo "usage: wine_session.sh start|stop|run STATE ..." >&2
    exit 2
    ;;
esac
