#!/usr/bin/env bash
# Builds the key's CD-ROM image: autorun.inf, certbrowser.exe with its certbrowser.ini (GBK,
# CR LF), the help page and its pictures, as ISO 9660 with Joliet names, primary label
# "VORT TOOLS" and Joliet label "VORT Tools".
#   make-image.sh <image> <certbrowser> <pictures tool> <help page> <authority web address>
set -euo pipefail
image=$1 certbrowser=$2 pictures=$3 help=$4 web=${5%/}
stage=$(mktemp -d "${image}.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
printf '[AutoRun]\r\nOPEN=certbrowser.exe -checkReg\r\n' >"$stage/autorun.inf"
cp "$certbrowser" "$stage/certbrowser.exe"
printf '[VortWebConfig]\r\nAppName=VivevuVA-浏览器\r\nAppVersion=1.0.0.0\r\nWndWidth=830\r\nWndHeight=635\r\n\r\nVortWebPage=%s/ukey-help.html\r\n' "$web" |
  iconv -f UTF-8 -t GBK >"$stage/certbrowser.ini"
sed "s|@VORT_AUTHORITY_WEB@|$web|g" "$help" >"$stage/使用帮助.html"
QT_QPA_PLATFORM=offscreen "$pictures" "$stage"
rm -f "$image.tmp"
xorriso -no_rc -report_about SORRY -outdev "$image.tmp" -charset UTF-8 -volid "VORT Tools" -joliet on \
  -rockridge off -map "$stage" / >/dev/null
# The Joliet label keeps its case; the primary one is in capitals (offset 40 of sector 16).
printf 'VORT TOOLS' | dd of="$image.tmp" bs=1 seek=$((16 * 2048 + 40)) conv=notrunc status=none
mv "$image.tmp" "$image"
