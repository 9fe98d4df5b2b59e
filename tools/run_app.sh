#!/usr/bin/env bash
# Runs a built app against a collection server (see scripts/run, which builds the app first).
#
# Usage: tools/run_app.sh APP_BINARY [--web SCRIPT] [--endpoint URL] [--full] [--verbose]
#                                    [--wait SECONDS]
# The app always talks to a local collection server on 127.0.0.1: by default it answers the app
# itself; with --endpoint it passes every request on to that server and its answers back, so the
# run can show what was sent and what the server answered. Prints the app's and the web layer's
# lines, then the summary: one line per uploaded event (its name and the caller's parameters), the
# user properties, and a totals line "run: uploaded N events in B bundles, X bytes, answered S, T
# seconds after launch". The whole decoded batch and the app's log are kept in files the summary
# names (--full prints the batch as well, --verbose shows the app's log as it is written). Any
# failure ends the run with one line beginning "run: " and a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."
app="$1"
shift
web=app/web/demo.js
endpoint=""
full=""
verbose=""
wait_seconds=60
need_value() {
  if [ $# -lt 2 ] || [ -z "$2" ]; then echo "run: $1 needs a value (see --help)" >&2; exit 2; fi
}
while [ $# -gt 0 ]; do
  case "$1" in
    --web) need_value "$@"; web="$2"; shift 2 ;;
    --endpoint) need_value "$@"; endpoint="$2"; shift 2 ;;
    --wait) need_value "$@"; wait_seconds="$2"; shift 2 ;;
    --full) full=1; shift ;;
    --verbose) verbose=1; shift ;;
    *) echo "run: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
if [ -n "$endpoint" ] && ! [[ "$endpoint" =~ ^https?://[^/]+ ]]; then
  echo "run: --endpoint needs an http or https URL, not $endpoint" >&2
  exit 2
fi

# What the run keeps (the decoded batch, the app's log) outlives it, in one folder per run.
out="${VLX_RUN_OUTPUT:-$(cd "$(dirname "$app")/.." && pwd)/run}"
mkdir -p "$out"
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
records="$work/records"
app_log="$out/app.log"
: > "$app_log"
server_args=(--records "$records" --port "$default_port" --ready "$work/port")
if [ -z "$endpoint" ]; then
  protoc --encode=apmpb.MeasurementConfig -I "$proto_dir" "$proto_dir/measurement_config.proto" \
    < tools/collection_server/config.textproto > "$work/config.bin"
  server_args+=(--config "$work/config.bin")
else
  server_args+=(--forward "$endpoint")
fi
python3 tools/collection_server/collection_server.py "${server_args[@]}" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 100); do
  [ -f "$work/port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -f "$work/port" ]; then
  echo "run: the local collection server did not start: $(tail -n 1 "$work/server.err")" >&2
  exit 1
fi
port="$(cat "$work/port")"
if [ -n "$endpoint" ]; then
  echo "run: the app's requests go through http://127.0.0.1:$port to $endpoint"
elif [ "$port" != "$default_port" ]; then
  echo "run: port $default_port is busy; the collection server listens on http://127.0.0.1:$port instead"
else
  echo "run: collection server on http://127.0.0.1:$port"
fi

runner_args=(--app "$app" --web "$web" --records "$records" --wait "$wait_seconds")
# The app's embedded default is port $default_port; any other is passed on.
if [ "$port" != "$default_port" ]; then runner_args+=(--endpoint "http://127.0.0.1:$port"); fi
if [ -z "$verbose" ]; then runner_args+=(--app-log "$app_log"); fi

started="$(date +%s.%N)"
VLX_RUN_FORWARDED_TO="$endpoint" node tools/run_web_layer.js "${runner_args[@]}"

batch="$records/batch-1.bin"
decoded="$out/batch.txt"
if ! protoc --decode=apmpb.MeasurementBatch -I "$proto_dir" "$proto_dir/upload.proto" < "$batch" > "$decoded"; then
  echo "run: the uploaded batch ($batch) does not decode as a MeasurementBatch" >&2
  exit 1
fi
read -r _ bytes received answer < <(head -n 1 "$records/uploads.log")
seconds="$(python3 -c "print(f'{$received - $started:.1f}')")"
if [ -n "$full" ]; then
  echo
  echo "run: the uploaded batch, decoded by protoc:"
  cat "$decoded"
fi
echo
echo "run: what the app uploaded (the whole batch decoded: $decoded; the app's log: $app_log):"
summary="$(python3 tools/summarize_batch.py "$decoded")"
grep -v '^EVENTS ' <<<"$summary"
read -r _ events _ bundles < <(grep '^EVENTS ' <<<"$summary")
echo "run: uploaded $events events in $bundles bundles, $bytes bytes, answered $answer, $seconds seconds after launch"
