# The Secret Service of a private session, shared by scripts/private-keyring,
# scripts/test and their tests (sourced, not run). The session's bus is
# started by dbus-run-session with secret_session_config as its
# configuration, which lets nothing be activated on demand.
secret_session_config="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/private-session.conf"

# Starts gnome-keyring-daemon's Secret Service with the login keyring's
# password read from standard input, and waits until the daemon owns
# org.freedesktop.secrets on the session's bus: the daemon takes its name a
# while after the starting command has returned, and a call made in
# between would find no Secret Service. Fails when the name is not taken
# within 10 seconds.
start_secret_service() {
  local control
  control="$(gnome-keyring-daemon --unlock --components=secrets)" || return 1
  eval "$control"
  local deadline=$((SECONDS + 10)) reply
  for (( ; ; )); do
    reply="$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null)" || true
    [[ "$reply" == *"boolean true"* ]] && return 0
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}
