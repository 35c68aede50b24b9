#!/usr/bin/env bash
# The Debian package holds the programs, the manual pages, the example
# workshop and the service unit; the pages render and the unit verifies.
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$build"
cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/pkg/*.deb | head -n 1)
# Read the control data whole: grep -q closing a pipe early would fail the
# writer under pipefail.
info=$(dpkg-deb -I "$deb")
grep -q 'Package: veldar' <<<"$info" || { echo "not the veldar package: $info"; exit 1; }
grep -q 'Depends:.*ncurses' <<<"$info" || { echo "no ncurses dependency: $info"; exit 1; }
dpkg -x "$deb" "$work/root"
for f in usr/bin/veldar usr/bin/ncsim usr/share/man/man1/veldar.1 usr/share/man/man1/ncsim.1 \
         usr/share/veldar/examples/shop/veldar.ini usr/share/veldar/examples/shop/paths.ini \
         usr/share/doc/veldar/veldar.service usr/bin/veldar-shop usr/share/doc/veldar/veldar-shop.service \
         usr/share/veldar/examples/shop-page/shop.ini; do
  [ -e "$work/root/$f" ] || { echo "missing from the package: $f"; exit 1; }
done
for page in veldar ncsim; do
  out=$(MANWIDTH=80 man -l "$work/root/usr/share/man/man1/$page.1" 2>&1)
  grep -qi "^NAME" <<<"$out" || { echo "$page(1) did not render: $out"; exit 1; }
done
if command -v systemd-analyze >/dev/null 2>&1; then
  unit="$work/veldar.service"
  # verify needs the programs it names to exist: point it at the unpacked one.
  sed "s|/usr/bin/veldar|$work/root/usr/bin/veldar|" "$src/packaging/veldar.service" >"$unit"
  systemd-analyze verify "$unit"
  shop_unit="$work/veldar-shop.service"
  sed "s|/usr/bin/veldar-shop|$work/root/usr/bin/veldar-shop|" "$src/packaging/veldar-shop.service" >"$shop_unit"
  systemd-analyze verify "$shop_unit"
fi
