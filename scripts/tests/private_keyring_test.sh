#!/usr/bin/env bash
# scripts/private-keyring in a throwaway home: a keyring made from the
# variable is encrypted and opens only with its password, which the command
# never sees; on a terminal the password is asked (twice, until both agree,
# for a new keyring); without a terminal or the variable nothing starts; a
# keyring of the former fixed password is named as such; the session's bus
# starts no Secret Service on demand.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
helper="$here/../private-keyring"
for tool in gnome-keyring-daemon dbus-run-session dbus-send secret-tool script setsid; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed: skipped"; exit 77; }
done
home="$(mktemp -d "${TMPDIR:-/tmp}/private-keyring-test.XXXXXX")"
trap 'rm -rf "$home"' EXIT
keyring="$home/.local/share/keyrings/login.keyring"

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
# Runs the helper with only these variables (the caller's bus and keyring
# are not reached), standard input from the test.
helper() { env -i PATH="$PATH" HOME="$home" "$@" 2>&1; }
on_terminal() { # input, command...
  local input="$1"
  shift
  printf '%s' "$input" | env -i PATH="$PATH" HOME="$home" TERM=dumb script -qec "$*" /dev/null 2>&1
}

out="$(helper MERROWLANTERN_KEYRING_PASSWORD=first-password bash "$helper" bash -c \
  'printf s3cret | secret-tool store --label=t key value && echo stored; echo "seen: ${MERROWLANTERN_KEYRING_PASSWORD-none}"')"
check "a keyring is made from the variable" "stored" "$out"
check "the command does not see the variable" "seen: none" "$out"
check "the keyring file is encrypted" "GnomeKeyring" "$(head -c 12 "$keyring")"
if grep -q s3cret "$keyring"; then check "the secret is not in the file in clear" "absent" "present"; fi

# The only Secret Service of the session is the daemon the helper started
# with the password: the bus starts none on demand.
out="$(helper MERROWLANTERN_KEYRING_PASSWORD=first-password bash "$helper" dbus-send --session --print-reply \
  --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ListActivatableNames)"
check "the session's bus lists what it can start" '"org.freedesktop.DBus"' "$out"
if [[ "$out" == *'"org.freedesktop.secrets"'* ]]; then
  check "no Secret Service can be started on demand" "nothing startable" "$out"
fi

out="$(helper MERROWLANTERN_KEYRING_PASSWORD=wrong bash "$helper" secret-tool lookup key value; echo "rc=$?")"
check "a wrong password is refused" "the password does not unlock the keyring" "$out"
check "nothing runs after a wrong password" "rc=1" "$out"
check "the right password opens it" "s3cret" \
  "$(helper MERROWLANTERN_KEYRING_PASSWORD=first-password bash "$helper" secret-tool lookup key value)"
out="$(env -i PATH="$PATH" HOME="$home" setsid bash "$helper" secret-tool lookup key value </dev/null 2>&1; echo "rc=$?")"
check "without a terminal or the variable nothing starts" "set MERROWLANTERN_KEYRING_PASSWORD" "$out"
check "the password is asked on the terminal" "s3cret" \
  "$(on_terminal $'first-password\n' bash "$helper" secret-tool lookup key value)"

rm -rf "$home/.local/share/keyrings"
out="$(on_terminal $'\naa\nbb\nsecond-password\nsecond-password\n' bash "$helper" \
  bash -c "'printf again | secret-tool store --label=t key value && echo stored'")"
check "an empty password is refused" "must not be empty" "$out"
check "two differing passwords are asked again" "The two passwords differ." "$out"
check "a new keyring is made from the terminal" "stored" "$out"
check "it opens with the password typed twice" "again" \
  "$(helper MERROWLANTERN_KEYRING_PASSWORD=second-password bash "$helper" secret-tool lookup key value)"

rm -rf "$home/.local/share/keyrings"
helper dbus-run-session --config-file="$here/../private-session.conf" -- bash -c \
  'source "$1"; printf "\n" | start_secret_service && printf old | secret-tool store --label=t key value' \
  bash "$here/../secret-service.bash" >/dev/null
check "a keyring of the former fixed password is named" "made by an earlier scripts/run" \
  "$(helper MERROWLANTERN_KEYRING_PASSWORD=mine bash "$helper" true)"

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "private-keyring: all passed"
