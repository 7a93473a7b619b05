#!/usr/bin/env bash
# Builds the client and runs it against the local test portal.
#
#   scripts/run-demo.sh [client arguments...]      e.g. scripts/run-demo.sh --open=/chat
#
# Installs the dependencies, configures and builds the default preset, then creates a network
# namespace in which the portal's host names resolve to a local test portal
# (tests/portal/server.py) trusted through a test CA, exactly as the end-to-end tests do
# (tests/e2e/harness.py), and runs the client inside it in the foreground. Without $DISPLAY an
# Xvfb display is started as well (the client then runs unseen). Ctrl-C or the client's exit
# removes the namespace and ends the portal. Needs root; re-runs itself with sudo otherwise.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=DISPLAY,XAUTHORITY -- "$0" "$@"
fi

cd "$root"
bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default

client="$root/build/default/src/velmora"
if [ ! -x "$client" ]; then
  echo "run-demo: $client was not built" >&2
  exit 1
fi

name="vldemo$$"
workdir="$(mktemp -d /tmp/velmora-demo.XXXXXX)"
profile="$root/build/default/demo-profile"   # kept between demo runs
mkdir -p "$profile"/{home,config,state,data,cache,runtime}
chmod 700 "$profile/runtime"

cleanup() {
  python3 "$root/tests/e2e/harness.py" down --name "$name" || true
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

xvfb=()
[ -n "${DISPLAY:-}" ] || xvfb=(--xvfb)
# The harness prints the environment of the namespace's services (DISPLAY, session bus, ...).
settings="$(python3 "$root/tests/e2e/harness.py" up --name "$name" --dir "$workdir" \
  --notifications --demo "${xvfb[@]}")"
mapfile -t env_args <<<"$settings"
[ -z "${XAUTHORITY:-}" ] || env_args+=("XAUTHORITY=$XAUTHORITY")

echo "run-demo: portal requests are logged in $workdir/requests.jsonl"
echo "run-demo: profile in $profile"
# `harness.py run` is `ip netns exec` with the namespace's own X socket folder (when it started
# Xvfb); it replaces itself with the client, so $! is the client.
python3 "$root/tests/e2e/harness.py" run --name "$name" -- env -i "${env_args[@]}" \
  HOME="$profile/home" XDG_CONFIG_HOME="$profile/config" XDG_STATE_HOME="$profile/state" \
  XDG_DATA_HOME="$profile/data" XDG_CACHE_HOME="$profile/cache" \
  XDG_RUNTIME_DIR="$profile/runtime" \
  "$client" "$@" &
client_pid=$!
# Ctrl-C or a TERM to this script ends the client gracefully (it saves its window state), then
# the EXIT trap removes the namespace.
trap 'kill -TERM "$client_pid" 2>/dev/null || true' INT TERM
status=0
while kill -0 "$client_pid" 2>/dev/null; do
  wait "$client_pid" || status=$?
done
exit "$status"
