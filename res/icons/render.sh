#!/usr/bin/env bash
# Renders the icon sources into the PNG (and GIF) files the resources hold:
# each image at its own size and at double size ("@2x"), which Qt picks on
# high-resolution screens. Needs rsvg-convert (librsvg2-bin) and ImageMagick.
# Run after editing an SVG and commit the results.
set -euo pipefail
cd "$(dirname "$0")"
mkdir -p png
for svg in *.svg; do
  name=${svg%.svg}
  [ "$name" = circle_spinner ] && continue
  rsvg-convert -z 1 -o "png/$name.png" "$svg"
  rsvg-convert -z 2 -o "png/$name@2x.png" "$svg"
done
frames=$(mktemp -d)
trap 'rm -rf "$frames"' EXIT
for i in $(seq 0 11); do
  sed "s/rotate(0 16 16)/rotate($((i * 30)) 16 16)/" circle_spinner.svg > "$frames/f.svg"
  rsvg-convert -o "$frames/$(printf %02d "$i").png" "$frames/f.svg"
done
convert -delay 8 -loop 0 -dispose background "$frames"/[0-9]*.png png/circle_spinner.gif
