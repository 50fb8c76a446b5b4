#!/usr/bin/env bash
# Starts and stops one local image registry (Debian's docker-registry) on a loopback port, with its own
# configuration and storage folder, so several registries (registry tiers) can run side by side.
#
#   testing/images/registry.sh start DIR PORT    serves DIR/storage on 127.0.0.1:PORT (no-op when it already runs)
#   testing/images/registry.sh stop DIR          stops the registry started with DIR
#
# DIR holds config.yml, storage/, registry.log and registry.pid. With REGISTRY_HTPASSWD=FILE in the environment the
# registry asks for credentials from that htpasswd file: an anonymous pull is refused with 401.
set -euo pipefail

REGISTRY=/usr/bin/docker-registry

usage() {
  echo "usage: $0 start DIR PORT | stop DIR" >&2
  exit 2
}

running_pid() {
  local pidfile="$1/registry.pid" pid
  [ -f "$pidfile" ] || return 1
  pid="$(cat "$pidfile")"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && [ "$(cat /proc/"$pid"/comm 2>/dev/null)" = docker-registry ] || return 1
  echo "$pid"
}

start() {
  local dir="$1" port="$2"
  if [ ! -x "$REGISTRY" ]; then
    echo "error: $REGISTRY is missing (apt-get install docker-registry)" >&2
    exit 1
  fi
  mkdir -p "$dir/storage"
  dir="$(cd "$dir" && pwd)"
  if running_pid "$dir" >/dev/null; then
    echo "registry already running on $(cat "$dir/registry.addr")"
    return 0
  fi
  cat >"$dir/config.yml" <<CONFIG
version: 0.1
log:
  level: info
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $dir/storage
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$port
CONFIG
  if [ -n "${REGISTRY_HTPASSWD:-}" ]; then
    cat >>"$dir/config.yml" <<CONFIG
auth:
  htpasswd:
    realm: varnex-test
    path: $REGISTRY_HTPASSWD
CONFIG
  fi
  echo "127.0.0.1:$port" >"$dir/registry.addr"
  setsid "$REGISTRY" serve "$dir/config.yml" >"$dir/registry.log" 2>&1 </dev/null &
  local started=$!
  echo "$started" >"$dir/registry.pid"
  local i
  for i in $(seq 1 100); do
    # Up once this registry says it listens on the port (another process may hold the port and answer in its
    # place: then this one ends, refused) and the port answers; 401: one that asks for credentials is up too.
    if grep -q "listening on 127.0.0.1:$port" "$dir/registry.log" 2>/dev/null; then
      case "$(curl -sS -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/v2/" 2>/dev/null)" in
      200 | 401)
        echo "registry running on 127.0.0.1:$port"
        return 0
        ;;
      esac
    fi
    # Whether the started process still runs, by its own pid: until setsid has made it the registry, its name
    # is not yet docker-registry, which running_pid asks for.
    if ! kill -0 "$started" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "error: the registry did not answer on 127.0.0.1:$port; its log:" >&2
  cat "$dir/registry.log" >&2 || true
  kill -KILL "$started" 2>/dev/null || true
  rm -f "$dir/registry.pid"
  exit 1
}

stop() {
  local dir="$1" pid i
  pid="$(running_pid "$dir")" || {
    rm -f "$dir/registry.pid"
    return 0
  }
  kill "$pid" 2>/dev/null || true
  for i in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$dir/registry.pid"
}

case "${1:-}" in
  start) [ $# -eq 3 ] || usage; start "$2" "$3" ;;
  stop) [ $# -eq 2 ] || usage; stop "$2" ;;
  *) usage ;;
esac
