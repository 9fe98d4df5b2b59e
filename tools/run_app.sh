#!/usr/bin/env bash
# Runs a built app against a local collection server (see scripts/run, which builds the app first).
#
# Usage: tools/run_app.sh APP_BINARY [--web SCRIPT] [--endpoint URL]
# Prints the app's and the web layer's lines, the uploaded batch decoded by protoc and a summary
# line "run: uploaded N events in B bundles, X bytes, S seconds after launch". Exits non-zero when
# no upload arrived.
set -euo pipefail
cd "$(dirname "$0")/.."
app="$1"
shift
web=app/web/demo.js
endpoint=""
while [ $# -gt 0 ]; do
  case "$1" in
    --web) web="$2"; shift 2 ;;
    --endpoint) endpoint="$2"; shift 2 ;;
    *) echo "run: unknown argument $1" >&2; exit 2 ;;
  esac
done

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A fresh app container each run: the run is the app's first launch.
export APP_CONTAINER="$work/container" APP_KEYCHAIN_DIR="$work/keychain"
proto_dir=measurement/messages/proto
default_port=8719
records=""
runner_args=(--app "$app" --web "$web")
if [ -z "$endpoint" ]; then
  records="$work/records"
  protoc --encode=apmpb.MeasurementConfig -I "$proto_dir" "$proto_dir/measurement_config.proto" \
    < tools/collection_server/config.textproto > "$work/config.bin"
  python3 tools/collection_server/collection_server.py --config "$work/config.bin" --records "$records" \
    --port "$default_port" --ready "$work/port" &
  server_pid=$!
  for _ in $(seq 1 100); do [ -f "$work/port" ] && break; sleep 0.1; done
  [ -f "$work/port" ] || { echo "run: the collection server did not start" >&2; exit 1; }
  port="$(cat "$work/port")"
  echo "run: collection server on http://127.0.0.1:$port"
  # The app's embedded default is port $default_port; another port is passed on.
  if [ "$port" != "$default_port" ]; then runner_args+=(--endpoint "http://127.0.0.1:$port"); fi
  runner_args+=(--records "$records")
else
  runner_args+=(--endpoint "$endpoint")
fi

started="$(date +%s.%N)"
node tools/run_web_layer.js "${runner_args[@]}"
[ -n "$records" ] || exit 0

batch="$records/batch-1.bin"
echo
echo "run: the uploaded batch, decoded by protoc:"
protoc --decode=apmpb.MeasurementBatch -I "$proto_dir" "$proto_dir/upload.proto" < "$batch"
decoded="$(protoc --decode=apmpb.MeasurementBatch -I "$proto_dir" "$proto_dir/upload.proto" < "$batch")"
bundles="$(grep -c '^bundles {' <<<"$decoded" || true)"
events="$(grep -c '^  events {' <<<"$decoded" || true)"
read -r _ bytes received < <(head -n 1 "$records/uploads.log")
seconds="$(python3 -c "print(f'{$received - $started:.1f}')")"
echo
echo "run: uploaded $events events in $bundles bundles, $bytes bytes, $seconds seconds after launch"
