#!/usr/bin/env bash
# Runs a test program on a private Xvfb display: Xvfb picks a free display number itself (-displayfd), the
# program gets it in DISPLAY, and the server is stopped afterwards. Fails loudly (never skips) when Xvfb or
# xdotool is missing or the server does not come up.
#
#   run_with_xvfb.sh <test program> [arguments...]
set -euo pipefail

if (($# < 1)); then
  echo "usage: $0 <test program> [arguments...]" >&2
  exit 2
fi
for tool in Xvfb xdotool; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "FAILED: $tool is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-xvfb-XXXXXX")
Xvfb -displayfd 5 -nolisten tcp -screen 0 1280x800x24 5>"$work/display" 2>"$work/xvfb.log" &
server=$!
stop_server() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap stop_server EXIT

for _ in $(seq 100); do  # up to 10 s
  [[ -s "$work/display" ]] && break
  if ! kill -0 "$server" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ ! -s "$work/display" ]]; then
  echo "FAILED: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2 || true
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY
export WORDLARK_ACCEPT_SYNTHETIC_HOTKEY_EVENTS=1

status=0
"$@" || status=$?
exit "$status"
