#!/usr/bin/env bash
# Builds the key's CD-ROM image: autorun.inf, certbrowser.exe with its certbrowser.ini (GBK,
# CR LF) and the suite's libraries it loads, the help page and its pictures, as ISO 9660 with
# Joliet names, primary label "VORT TOOLS" and Joliet label "VORT Tools". The program and its
# libraries find each other on the disc (runpath "$ORIGIN", no debugging sections), and the
# image's contents stay beside it in "<image>.contents" for the installation.
#   make-image.sh <image> <certbrowser> <pictures tool> <help page> <authority web address>
#                 <cmake> <library>...
set -euo pipefail
image=$1 certbrowser=$2 pictures=$3 help=$4 web=${5%/} cmake=$6
shift 6
here=$(cd "$(dirname "$0")" && pwd)
stage=$(mktemp -d "${image}.stage.XXXXXX")
chmod 0755 "$stage"
trap 'rm -rf "$stage"' EXIT
printf '[AutoRun]\r\nOPEN=certbrowser.exe -checkReg\r\n' >"$stage/autorun.inf"
cp "$certbrowser" "$stage/certbrowser.exe"
elves=("$stage/certbrowser.exe")
for lib in "$@"; do
  cp "$lib" "$stage/"
  elves+=("$stage/$(basename "$lib")")
done
for elf in "${elves[@]}"; do
  strip --strip-debug "$elf"
  "$cmake" -DFILE="$elf" -P "$here/origin-runpath.cmake"
done
printf '[VortWebConfig]\r\nAppName=VivevuVA-浏览器\r\nAppVersion=1.0.0.0\r\nWndWidth=830\r\nWndHeight=635\r\n\r\nVortWebPage=%s/ukey-help.html\r\n' "$web" |
  iconv -f UTF-8 -t GBK >"$stage/certbrowser.ini"
sed "s|@VORT_AUTHORITY_WEB@|$web|g" "$help" >"$stage/使用帮助.html"
QT_QPA_PLATFORM=offscreen "$pictures" "$stage"
rm -f "$image.tmp"
xorriso -no_rc -report_about SORRY -outdev "$image.tmp" -charset UTF-8 -volid "VORT Tools" -joliet on \
  -rockridge off -map "$stage" / >/dev/null
# The Joliet label keeps its case; the primary one is in capitals (offset 40 of sector 16).
printf 'VORT TOOLS' | dd of="$image.tmp" bs=1 seek=$((16 * 2048 + 40)) conv=notrunc status=none
rm -rf "$image.contents"
mv "$stage" "$image.contents"
trap - EXIT
mv "$image.tmp" "$image"
