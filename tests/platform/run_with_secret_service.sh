#!/usr/bin/env bash
# Runs a test program against a real Secret Service: gnome-keyring-daemon (secrets component only) on a private
# D-Bus session bus, with HOME and the XDG folders in a private temporary folder, and the login keyring created and
# unlocked with an empty password. Nothing of the user's own session or keyring is touched. Fails loudly when the
# daemon cannot be started; never skips.
#
#   run_with_secret_service.sh <test program> [arguments...]
set -euo pipefail

if [[ "${1:-}" == "--inside-bus" ]]; then
  shift
  test_program="$1"
  shift
  log="$XDG_RUNTIME_DIR/gnome-keyring.log"
  # A bare line feed is an empty password: it creates the login keyring and unlocks it.
  printf '\n' | gnome-keyring-daemon --foreground --unlock --components=secrets >"$log" 2>&1 &
  daemon=$!
  stop_daemon() {
    kill "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  }
  trap stop_daemon EXIT

  ready=""
  for _ in $(seq 150); do  # up to 15 s
    # Ask the bus first: a call addressed to the service itself before our daemon owns the name would make the
    # bus start another instance of it.
    owner=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
              org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null || true)
    if [[ "$owner" == *"boolean true"* ]]; then
      alias_path=$(dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
                     org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null || true)
      if [[ "$alias_path" == *"/collection/"* ]]; then
        ready=1
        break
      fi
    fi
    if ! kill -0 "$daemon" 2>/dev/null; then
      break
    fi
    sleep 0.1
  done
  if [[ -z "$ready" ]]; then
    echo "FAILED: gnome-keyring-daemon did not provide an unlocked default collection" >&2
    cat "$log" >&2 || true
    exit 1
  fi
  status=0
  "$test_program" "$@" || status=$?
  exit "$status"
fi

if (($# < 1)); then
  echo "usage: $0 <test program> [arguments...]" >&2
  exit 2
fi
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "FAILED: $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-secret-service-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/runtime" "$work/data" "$work/config" "$work/cache"
chmod 700 "$work/runtime"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data" \
       XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY
export QM_PRIVATE_SECRET_SERVICE=1

status=0
dbus-run-session -- bash "$(readlink -f "$0")" --inside-bus "$(readlink -f "$1")" "${@:2}" || status=$?
exit "$status"
