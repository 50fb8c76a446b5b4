#!/usr/bin/env bash
# Builds what the local runtime's tests install and pull, from Debian packages only (no image registry is
# reachable): the distribution archive that `wsl --import` takes, the installer-laid files around it, and the
# orchestrator and sandbox images as image layouts on disk (pushed to a local registry by push.sh).
#
#   testing/images/build.sh OUT
#
# OUT/
#   varnex-vm.wsl                                   the distribution archive (a plain tar)
#   docker-desktop.tar                              a Docker Desktop distribution whose hwclock only records
#   _up_/installer/config-folder/local-runtime/varnex-compose.yml
#   _up_/installer/windows/varnex-vm.wsl             as the installer lays them beside the program
#   userprofile/.varnex/local-runtime/varnex-compose.yml
#   userprofile/.varnex/windows/varnex-vm.wsl        as the installer lays them in the user's profile
#   oci/<image>/{oci-layout,index.json,blobs/sha256/…} orchestrator and sandbox
#
# The images are made without a container engine: each is one layer (busybox-static, its applet links and the
# stand-in's scripts), an image configuration with its HEALTHCHECK, and a Docker v2 manifest. Every file is
# written in a fixed order with fixed owners and times, so a second run gives the same bytes and digests.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUT" >&2
  exit 2
fi
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mkdir -p "$1"
OUT="$(cd "$1" && pwd)"
BUSYBOX=/bin/busybox

# Debian's busybox-static: one static binary that runs in an image without any library.
if [ ! -x "$BUSYBOX" ] || LC_ALL=C ldd "$BUSYBOX" >/dev/null 2>&1; then
  echo "error: $BUSYBOX must be Debian's busybox-static (apt-get install busybox-static)" >&2
  exit 1
fi

# One deterministic tar of a folder's contents: names sorted, owner root, time 0.
det_tar() {
  local dir="$1" target="$2"
  tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --format=gnu -C "$dir" -cf "$target" .
}

# Copies a source folder with modes that do not depend on the checkout's umask.
copy_tree() {
  local from="$1" to="$2"
  mkdir -p "$to"
  cp -R "$from/." "$to/"
  chmod -R u+rwX,go+rX,go-w "$to"
}

sha256_of() { sha256sum "$1" | cut -d' ' -f1; }
size_of() { stat -c %s "$1"; }

# Replaces `target` with `tmp` only when the bytes differ, so an unchanged output keeps its time stamp.
install_file() {
  local tmp="$1" target="$2"
  mkdir -p "$(dirname "$target")"
  if [ -f "$target" ] && cmp -s "$tmp" "$target"; then
    rm -f "$tmp"
  else
    mv -f "$tmp" "$target"
  fi
}

# Test processes started side by side may build into the same folder: one build at a time.
exec 9>"$OUT/.build.lock"
flock 9

WORK="$(mktemp -d "$OUT/.build.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT

# ---- the distribution archive and the installer-laid files ---------------------------------------------------

copy_tree "$HERE/distro" "$WORK/distro"
det_tar "$WORK/distro" "$WORK/varnex-vm.wsl"
install_file "$WORK/varnex-vm.wsl" "$OUT/varnex-vm.wsl"
for base in "$OUT/_up_/installer" "$OUT/userprofile/.varnex"; do
  case "$base" in
    */_up_/installer) config="$base/config-folder" ;;
    *) config="$base" ;;
  esac
  cp "$OUT/varnex-vm.wsl" "$WORK/archive"
  install_file "$WORK/archive" "$base/windows/varnex-vm.wsl"
  cp "$HERE/local-runtime/varnex-compose.yml" "$WORK/compose"
  install_file "$WORK/compose" "$config/local-runtime/varnex-compose.yml"
done

# The Docker Desktop distribution of the clock fix-up's tests: only its own hwclock (docker-desktop/).
copy_tree "$HERE/docker-desktop" "$WORK/docker-desktop"
det_tar "$WORK/docker-desktop" "$WORK/docker-desktop.tar"
install_file "$WORK/docker-desktop.tar" "$OUT/docker-desktop.tar"

# ---- images ----------------------------------------------------------------------------------------------------

# build_image NAME ENTRYPOINT: the layer from busybox-static and NAME/app, then configuration, manifest, layout.
build_image() {
  local name="$1" entrypoint="$2"
  local stage="$WORK/stage-$name" layout="$WORK/oci-$name"
  mkdir -p "$stage/bin" "$stage/etc" "$stage/root" "$stage/tmp" "$stage/workspace"
  chmod 755 "$stage" "$stage/bin" "$stage/etc" "$stage/workspace"
  chmod 700 "$stage/root"
  chmod 1777 "$stage/tmp"
  cp "$BUSYBOX" "$stage/bin/busybox"
  # One link per applet, made by one process (perl-base is part of every Debian system).
  (cd "$stage/bin" && "$BUSYBOX" --list | grep -vx busybox | xargs perl -e 'symlink("busybox", $_) or die "$_: $!\n" for @ARGV')
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$stage/etc/passwd"
  printf 'root:x:0:\n' >"$stage/etc/group"
  copy_tree "$HERE/$name/app" "$stage/app"
  det_tar "$stage" "$WORK/layer.tar"
  gzip -n -9 -c "$WORK/layer.tar" >"$WORK/layer.tar.gz"
  local diff_id layer_digest layer_size
  diff_id="$(sha256_of "$WORK/layer.tar")"
  layer_digest="$(sha256_of "$WORK/layer.tar.gz")"
  layer_size="$(size_of "$WORK/layer.tar.gz")"

  # Health: the script touches /tmp/healthy once it runs and removes it when it stops.
  printf '%s' '{"architecture":"amd64","os":"linux","created":"1970-01-01T00:00:00Z",'\
'"config":{"Env":["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"],'\
'"Entrypoint":["'"$entrypoint"'"],"WorkingDir":"/",'\
'"Healthcheck":{"Test":["CMD","/bin/test","-e","/tmp/healthy"],"Interval":2000000000,"Timeout":2000000000,'\
'"StartPeriod":1000000000,"Retries":3},'\
'"Labels":{"com.varnex.test-image":"'"$name"'"}},'\
'"history":[{"created":"1970-01-01T00:00:00Z","created_by":"testing/images/build.sh '"$name"'"}],'\
'"rootfs":{"type":"layers","diff_ids":["sha256:'"$diff_id"'"]}}' >"$WORK/config.json"
  local config_digest config_size
  config_digest="$(sha256_of "$WORK/config.json")"
  config_size="$(size_of "$WORK/config.json")"

  printf '%s' '{"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",'\
'"config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":'"$config_size"','\
'"digest":"sha256:'"$config_digest"'"},'\
'"layers":[{"mediaType":"application/vnd.docker.image.rootfs.diff.tar.gzip","size":'"$layer_size"','\
'"digest":"sha256:'"$layer_digest"'"}]}' >"$WORK/manifest.json"
  local manifest_digest manifest_size
  manifest_digest="$(sha256_of "$WORK/manifest.json")"
  manifest_size="$(size_of "$WORK/manifest.json")"

  mkdir -p "$layout/blobs/sha256"
  printf '%s' '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"
  printf '%s' '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.docker.distribution.manifest.v2+json",'\
'"digest":"sha256:'"$manifest_digest"'","size":'"$manifest_size"','\
'"annotations":{"org.opencontainers.image.ref.name":"test"}}]}' >"$layout/index.json"
  mv "$WORK/layer.tar.gz" "$layout/blobs/sha256/$layer_digest"
  mv "$WORK/config.json" "$layout/blobs/sha256/$config_digest"
  mv "$WORK/manifest.json" "$layout/blobs/sha256/$manifest_digest"
  rm -f "$WORK/layer.tar"

  # Swap the whole layout in only when it changed.
  if ! diff -r -q "$layout" "$OUT/oci/$name" >/dev/null 2>&1; then
    mkdir -p "$OUT/oci"
    rm -rf "$OUT/oci/$name.old"
    [ -d "$OUT/oci/$name" ] && mv "$OUT/oci/$name" "$OUT/oci/$name.old"
    mv "$layout" "$OUT/oci/$name"
    rm -rf "$OUT/oci/$name.old"
  fi
}

build_image orchestrator /app/orchestrator
build_image sandbox /app/sandbox

echo "images built in $OUT"
