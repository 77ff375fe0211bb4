#!/usr/bin/env bash
# scripts/run's environment, with stand-ins for the set-up and for
# scripts/private-keyring beside a copy of it: the keyring's password is out
# of the environment before the set-up runs (and with it apt-get and npm),
# with a session bus or without, and only private-keyring gets it back.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(mktemp -d "${TMPDIR:-/tmp}/run-test.XXXXXX")"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/scripts" "$root/home"
cp "$here/../run" "$root/scripts/run"
password=pass-Zq81

# Each stand-in says whether the password is anywhere in its environment,
# under any name. The set-up stops the run when there is a session bus (the
# build would come next).
cat >"$root/scripts/setup" <<EOF
if env | grep -q -e '$password'; then echo "setup: sees it"; else echo "setup: clean"; fi
[[ -z "\${DBUS_SESSION_BUS_ADDRESS:-}" ]] || exit 3
EOF
cat >"$root/scripts/private-keyring" <<'EOF'
echo "private-keyring: ${MERROWLANTERN_KEYRING_PASSWORD-unset} for $*"
EOF

failures=0
check() { # name, expected, actual
  if [[ "$3" == *"$2"* ]]; then
    echo "ok: $1"
  else
    echo "FAILED: $1: expected '$2' in:"
    echo "$3"
    failures=$((failures + 1))
  fi
}
run() { env -i PATH="$PATH" HOME="$root/home" "$@" bash "$root/scripts/run" --flag 2>&1; }

out="$(run MERROWLANTERN_KEYRING_PASSWORD="$password")"
check "without a bus the set-up does not see the password" "setup: clean" "$out"
check "private-keyring gets it" "private-keyring: $password for $root/scripts/run --flag" "$out"

out="$(run MERROWLANTERN_KEYRING_PASSWORD=)"
check "an empty password reaches private-keyring as set" "private-keyring:  for" "$out"
check "without the variable private-keyring asks for the password" "private-keyring: unset" "$(run)"

out="$(run DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent MERROWLANTERN_KEYRING_PASSWORD="$password")"
check "with a bus the set-up does not see it either" "setup: clean" "$out"

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "run: all passed"
