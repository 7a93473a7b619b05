#!/usr/bin/env bash
# Exports the application icons from icons/velmora.svg (run after changing the artwork; the
# exported files are kept in the repository so that a build needs no SVG renderer).
# Needs librsvg2-bin (rsvg-convert) and icoutils (icotool).
set -euo pipefail
cd "$(dirname "$0")/../icons"
src=velmora.svg
rsvg-convert -w 32 -h 32 "$src" -o 32x32.png
rsvg-convert -w 128 -h 128 "$src" -o 128x128.png
rsvg-convert -w 256 -h 256 "$src" -o 128x128@2x.png
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 16 24 32 48 64 128 256 512; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" "$src" -o "hicolor/${size}x${size}/apps/az.velmora.intranet.png"
done
for size in 16 24 32 48 64 256; do
  rsvg-convert -w "$size" -h "$size" "$src" -o "$tmp/$size.png"
done
icotool -c -o icon.ico "$tmp"/{16,24,32,48,64}.png -r "$tmp/256.png"
