#!/usr/bin/env bash
# Opens the window program signed in: in a session bus of its own with an
# unlocked keyring, starts the relay server on loopback (fresh data), makes
# an account through it with signed_in_session, then runs the window program
# pointed at the server and exits with its status. BUILD_DIR is the build,
# SIGNED_IN_DATA the folder for the run's data (emptied first); the app's
# own data goes to its home/data/merrowlantern.
set -euo pipefail
if [[ -z "${SIGNED_IN_RUN_IN_SESSION:-}" ]]; then
  export SIGNED_IN_RUN_IN_SESSION=1
  exec dbus-run-session -- bash -c '
    eval "$(printf "\n" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
    exec "$0" "$@"' "${BASH_SOURCE[0]}" "$@"
fi
build="${BUILD_DIR:?}"
data="${SIGNED_IN_DATA:?}"
rm -rf "$data"
mkdir -p "$data"
server=""
cleanup() {
  if [[ -n "$server" ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
}
trap cleanup EXIT
# The app's own folders, fresh.
export HOME="$data/home" XDG_DATA_HOME="$data/home/data" XDG_CONFIG_HOME="$data/home/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=localhost" \
  -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,digitalSignature,keyCertSign" -addext "extendedKeyUsage=serverAuth" \
  -keyout "$data/key.pem" -out "$data/cert.pem" 2>/dev/null
"$build/server/relay-server" --listen 127.0.0.1:0 --db "$data/relay.db" \
  --cert "$data/cert.pem" --key "$data/key.pem" >"$data/server.out" 2>"$data/server.err" &
server=$!
line=""
for _ in $(seq 400); do
  line="$(head -n 1 "$data/server.out")"
  [[ "$line" == "listening on "* ]] && break
  sleep 0.05
done
if [[ "$line" != "listening on "* ]]; then
  echo "signed_in_run: the relay server did not start" >&2
  cat "$data/server.err" >&2
  exit 1
fi
url="${line#listening on }"

"$build/runner/linux/signed_in_session" "$url" "$data/cert.pem"
status=0
MERROWLANTERN_API_URL="$url" MERROWLANTERN_API_CA_CERT="$data/cert.pem" \
  "$build/runner/linux/merrowlantern" "$@" || status=$?
exit "$status"
