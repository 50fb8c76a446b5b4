#!/usr/bin/env bash
# Lays a program into an install folder with the installer's files beside it, as the installer does, from what
# build.sh wrote: the program itself, the distribution archive and the configuration folder with the runtime's
# compose file. Until the installer exists, this is how a run of the desktop program finds its runtime.
#
#   testing/images/install.sh OUT PROGRAM DEST
#
# DEST/
#   <program's file name>                                   a hard link to PROGRAM (a copy across file systems)
#   _up_/installer/windows/varnex-vm.wsl                     the distribution archive
#   _up_/installer/config-folder/local-runtime/varnex-compose.yml
#
# The program must be a file of its own in DEST, not a symbolic link: it finds `_up_` beside the path it runs
# from, and the system resolves a link to its target. Files are replaced only when their bytes change, each
# through a temporary name in the same folder, so a program running from DEST keeps working.
set -euo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 OUT PROGRAM DEST" >&2
  exit 2
fi
OUT="$1"
PROGRAM="$2"
DEST="$3"

if [ ! -d "$OUT/_up_/installer" ]; then
  echo "error: $OUT/_up_/installer is missing (run testing/images/build.sh $OUT first)" >&2
  exit 1
fi
if [ ! -x "$PROGRAM" ]; then
  echo "error: $PROGRAM is not a program (build it first)" >&2
  exit 1
fi
mkdir -p "$DEST"

# Puts `from` at `target` when the bytes differ: a hard link when `link` is set and the folders share a file
# system, else a copy; through a temporary name, then renamed into place.
place() {
  local from="$1" target="$2" link="${3:-}"
  if [ -f "$target" ] && { [ "$from" -ef "$target" ] || cmp -s "$from" "$target"; }; then return 0; fi
  mkdir -p "$(dirname "$target")"
  local tmp
  tmp="$(dirname "$target")/.$(basename "$target").$$"
  rm -f "$tmp"
  if [ -z "$link" ] || ! ln "$from" "$tmp" 2>/dev/null; then cp "$from" "$tmp"; fi
  mv -f "$tmp" "$target"
}

place "$PROGRAM" "$DEST/$(basename "$PROGRAM")" link
(cd "$OUT" && find _up_ -type f -print0) | while IFS= read -r -d '' file; do
  place "$OUT/$file" "$DEST/$file"
done
