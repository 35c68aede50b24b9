#!/usr/bin/env bash
# The Debian package holds the programs, the manual pages, the example
# workshop, the service unit with its environment template, and the README
# with docs/ beside it; the pages render, the unit verifies and runs what the
# package installs, and every link of the README resolves in the package.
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
         usr/share/doc/veldar/veldar.service usr/share/doc/veldar/veldar.default \
         usr/share/doc/veldar/README.md usr/share/doc/veldar/docs/configuration.md \
         usr/bin/veldar-shop usr/share/doc/veldar/veldar-shop.service \
         usr/share/veldar/examples/shop-page/shop.ini; do
  [ -e "$work/root/$f" ] || { echo "missing from the package: $f"; exit 1; }
done
for page in veldar ncsim; do
  out=$(MANWIDTH=80 man -l "$work/root/usr/share/man/man1/$page.1" 2>&1)
  grep -qi "^NAME" <<<"$out" || { echo "$page(1) did not render: $out"; exit 1; }
done
doc="$work/root/usr/share/doc/veldar"
unit_text=$(cat "$doc/veldar.service")
grep -qx 'ExecStart=/usr/bin/veldar' <<<"$unit_text" || { echo "the unit does not start /usr/bin/veldar: $unit_text"; exit 1; }
grep -qx 'EnvironmentFile=-/etc/default/veldar' <<<"$unit_text" || { echo "the unit reads no /etc/default/veldar"; exit 1; }
# The template sets nothing until a line is taken in: every line a comment.
if grep -vq '^#\|^$' "$doc/veldar.default"; then echo "veldar.default sets something: $(cat "$doc/veldar.default")"; exit 1; fi
grep -q '^#VELDAR_COM1=/dev/serial/by-id/' "$doc/veldar.default" || { echo "veldar.default has no by-id example"; exit 1; }
# Every relative link of the README and the docs pages names a file in the package.
for page in "$doc/README.md" "$doc"/docs/*.md; do
  for link in $(grep -o '](\([^)#]*\)' "$page" | sed 's/^](//' | grep -v '^[a-z]*:' | grep -v '^$' | sort -u); do
    [ -e "$(dirname "$page")/$link" ] || { echo "$page: link $link does not resolve in the package"; exit 1; }
  done
done
if command -v systemd-analyze >/dev/null 2>&1; then
  unit="$work/veldar.service"
  # verify needs the programs it names to exist: point it at the unpacked one.
  sed "s|/usr/bin/veldar|$work/root/usr/bin/veldar|" "$doc/veldar.service" >"$unit"
  systemd-analyze verify "$unit"
  shop_unit="$work/veldar-shop.service"
  sed "s|/usr/bin/veldar-shop|$work/root/usr/bin/veldar-shop|" "$src/packaging/veldar-shop.service" >"$shop_unit"
  systemd-analyze verify "$shop_unit"
fi
