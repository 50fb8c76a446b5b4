#!/usr/bin/env bash
# Pushes the images that build.sh laid out to a registry through its HTTP API (no container engine needed).
#
#   testing/images/push.sh OUT HOST:PORT [TAG] [PREFIX]
#
# Each image goes to HOST:PORT/PREFIXvarnex/<image>:TAG (TAG defaults to "test", PREFIX to nothing; "library/"
# lays the images where a registry serves them under its "/library" path). Blobs the registry already has are
# not sent again, so pushing twice is cheap.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 4 ]; then
  echo "usage: $0 OUT HOST:PORT [TAG] [PREFIX]" >&2
  exit 2
fi
OUT="$1"
REGISTRY="$2"
TAG="${3:-test}"
PREFIX="${4:-}"
MANIFEST_TYPE=application/vnd.docker.distribution.manifest.v2+json

# The manifest digest named by the layout's index.
manifest_digest() {
  sed -n 's/.*"digest":"sha256:\([0-9a-f]\{64\}\)".*/\1/p' "$1/index.json"
}

# Every digest a manifest names (configuration and layers).
blob_digests() {
  grep -o '"digest":"sha256:[0-9a-f]\{64\}"' "$1" | sed 's/.*sha256:\([0-9a-f]*\)"/\1/'
}

push_blob() {
  local repo="$1" digest="$2" file="$3" location status
  status="$(curl -sS -o /dev/null -w '%{http_code}' -I "http://$REGISTRY/v2/$repo/blobs/sha256:$digest")"
  [ "$status" = 200 ] && return 0
  location="$(curl -fsS -X POST -D - -o /dev/null "http://$REGISTRY/v2/$repo/blobs/uploads/" |
    tr -d '\r' | sed -n 's/^[Ll]ocation: //p')"
  if [ -z "$location" ]; then
    echo "error: the registry gave no upload location for $repo" >&2
    return 1
  fi
  case "$location" in
    http://* | https://*) ;;
    *) location="http://$REGISTRY$location" ;;
  esac
  case "$location" in
    *\?*) location="$location&digest=sha256:$digest" ;;
    *) location="$location?digest=sha256:$digest" ;;
  esac
  curl -fsS -X PUT -H 'Content-Type: application/octet-stream' --data-binary "@$file" -o /dev/null "$location"
}

for layout in "$OUT"/oci/*/; do
  layout="${layout%/}"
  name="$(basename "$layout")"
  repo="${PREFIX}varnex/$name"
  manifest="$(manifest_digest "$layout")"
  if [ -z "$manifest" ]; then
    echo "error: no manifest in $layout/index.json (run build.sh first)" >&2
    exit 1
  fi
  for digest in $(blob_digests "$layout/blobs/sha256/$manifest"); do
    push_blob "$repo" "$digest" "$layout/blobs/sha256/$digest"
  done
  curl -fsS -X PUT -H "Content-Type: $MANIFEST_TYPE" --data-binary "@$layout/blobs/sha256/$manifest" -o /dev/null \
    "http://$REGISTRY/v2/$repo/manifests/$TAG"
  echo "$REGISTRY/$repo:$TAG"
done
