#!/usr/bin/env bash
# Builds everything, starts a local tailnet with simulated cameras
# (kiv-lab up) and runs the web UI against it in discovery mode:
#   scripts/demo.sh [--port 9090] [--cameras 3]
# Open the printed address in a browser; Ctrl-C stops both.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
port=9090
cameras=3
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port="$2"; shift 2 ;;
    --cameras) cameras="$2"; shift 2 ;;
    *) echo "usage: scripts/demo.sh [--port N] [--cameras N]" >&2; exit 2 ;;
  esac
done

echo "Building (this takes a few minutes the first time) ..."
"$root/scripts/build.sh" default --target kiv-client kiv-lab >/dev/null
bin="$root/build/bin"

lab="$(mktemp -d /tmp/kiv-demo.XXXXXX)"
cleanup() {
  [ -n "${serve_pid:-}" ] && kill "$serve_pid" 2>/dev/null || true
  [ -n "${lab_pid:-}" ] && kill "$lab_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$lab"
}
trap cleanup EXIT INT TERM

"$bin/kiv-lab" up --dir "$lab/world" --cameras "$cameras" >"$lab/lab.out" 2>&1 &
lab_pid=$!
for _ in $(seq 1 100); do
  grep -q '^ready$' "$lab/lab.out" 2>/dev/null && break
  kill -0 "$lab_pid" 2>/dev/null || { cat "$lab/lab.out" >&2; exit 1; }
  sleep 0.1
done
grep -q '^ready$' "$lab/lab.out" || { echo "kiv-lab up did not come up" >&2; cat "$lab/lab.out" >&2; exit 1; }
cat "$lab/lab.out"

field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$lab/world/lab.json" "$1"; }
export SSL_CERT_FILE="$(field ca_file)"
export KIV_LOGIN_SERVER="$(field login_server)"
export KIV_AUTHKEY="$(field auth_key)"
export HEADSCALE_URL="$(field headscale_url)"
export HEADSCALE_API_KEY="$(field api_key)"

echo
echo "Starting kiv-client serve --discover; open http://localhost:$port in a browser (Ctrl-C to stop)"
"$bin/kiv-client" serve --discover --port "$port" --hostname kiv-demo --state-dir "$lab/client" --ephemeral &
serve_pid=$!
wait "$serve_pid"
