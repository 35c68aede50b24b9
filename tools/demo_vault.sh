#!/bin/sh
# make demo-vault: the shop's vault on one machine. A central bare
# repository seeded with the example workshop's programs (branches main and
# release), two stations (MILL-A's and MILL-B's) each with its own clone,
# and an office clone for veldar-vault. Station A's MILL-A punches an edited
# program a few seconds after the start; it appears in `veldar-vault
# pending`, and once accepted and released, both stations serve it within
# VAULTSYNC seconds.
#
#   tools/demo_vault.sh BUILD_DIR DEMO_DIR [--prepare]
# --prepare lays out DEMO_DIR/vault and ends (the tests use it).
set -eu

if [ $# -lt 2 ] || [ $# -gt 3 ] || { [ $# -eq 3 ] && [ "$3" != --prepare ]; }; then
    echo "usage: $0 BUILD_DIR DEMO_DIR [--prepare]" >&2
    exit 2
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$1" && pwd)
mkdir -p "$2"
DEMO=$(cd "$2" && pwd)/vault
SYNC=${DEMO_VAULTSYNC:-10}
for program in git "$BUILD/veldar" "$BUILD/ncsim" "$BUILD/veldar-vault"; do
    if ! command -v "$program" >/dev/null; then
        echo "demo: $program is missing (git: Debian package git; the others: make)" >&2
        exit 1
    fi
done

rm -rf "$DEMO"
mkdir -p "$DEMO"
export GIT_AUTHOR_NAME="Demo Office" GIT_AUTHOR_EMAIL="office@demo" \
       GIT_COMMITTER_NAME="Demo Office" GIT_COMMITTER_EMAIL="office@demo"
git init -q --bare -b main "$DEMO/central.git"
git clone -q "$DEMO/central.git" "$DEMO/office" 2>/dev/null
cp -R "$ROOT/examples/shop/progs" "$DEMO/office/progs"
git -C "$DEMO/office" -c core.autocrlf=false add -A
git -C "$DEMO/office" commit -q -m "The example workshop's programs"
git -C "$DEMO/office" push -q origin main main:release
git -C "$DEMO/office" config user.name "Demo Office"
git -C "$DEMO/office" config user.email "office@demo"

# Each station: the example workshop's settings, its programs from its clone.
for station in mill-a mill-b; do
    dir="$DEMO/$station"
    mkdir -p "$dir"
    cp "$ROOT/examples/shop/veldar.ini" "$dir/veldar.ini"
    sed 's/^\(:[0-9A-F]*:\)progs\\/\1vault\\progs\\/' "$ROOT/examples/shop/paths.ini" > "$dir/paths.ini"
    git clone -q -b release "$DEMO/central.git" "$dir/vault"
    cat >> "$dir/veldar.ini" <<INI

# The shop's vault: programs from the clone's release, receptions and audit
# records pushed to the central repository.
VAULT=vault
VAULTREMOTE=file://$DEMO/central.git
VAULTSYNC=$SYNC
STATION=$station
AUDIT=1
RESTARTDELAY=5
INI
done

if [ $# -eq 3 ]; then
    echo "demo: the vault is laid out in $DEMO"
    exit 0
fi
for program in tmux; do
    command -v $program >/dev/null || { echo "demo: $program is missing (Debian package $program)" >&2; exit 1; }
done
if [ ! -t 0 ] || [ ! -t 1 ]; then
    echo "demo: the stations need a terminal; run make demo-vault from one" >&2
    exit 1
fi

# MILL-A's NC punches an edited program 8 seconds after the start.
mkdir -p "$DEMO/nc1"
"$BUILD/ncsim" --pty --link "$DEMO/ttyNC1" --baud 9600 --framing 7E1 --out "$DEMO/nc1" \
    --punch "$ROOT/examples/shop/machine/o1011.nc" --punch-after 8 --idle-timeout 0 --parent-death \
    >"$DEMO/ncsim1.log" 2>&1 &
nc=$!
trap 'kill $nc 2>/dev/null || true' EXIT
tries=0
while [ ! -e "$DEMO/ttyNC1" ]; do
    tries=$((tries + 1))
    [ $tries -gt 50 ] && { echo "demo: the simulated NC did not start; see $DEMO/ncsim1.log" >&2; exit 1; }
    sleep 0.1
done

socket="veldar-vault-demo-$$"
lines="VELDAR_COM2=none VELDAR_COM3=none VELDAR_COM4=none VELDAR_SOUND=${VELDAR_SOUND:-none}"
cat > "$DEMO/office/README.txt" <<TXT
The office of the demo shop. In a few seconds MILL-A punches O1011; then:

  veldar-vault pending
  veldar-vault diff ID
  veldar-vault accept ID --as progs/mill/cover-edited.nc -m "the operator's edit, proven"
  veldar-vault release progs/mill/cover-edited.nc -m "for both mills"
  veldar-vault history progs/mill/cover-edited.nc

Within $SYNC seconds both stations list COVER-PLATE-EDITED for MILL-A and MILL-B.
Ctrl+E F4 in a station's pane ends it; exit here ends the demo's office.
TXT
TMUX= tmux -L "$socket" -f /dev/null new-session -s demo -x 160 -y 50 \
    "cd '$DEMO/mill-a' && VELDAR_COM1='$DEMO/ttyNC1' $lines '$BUILD/veldar'; tmux -L '$socket' kill-server" \; \
    split-window -h "cd '$DEMO/mill-b' && VELDAR_COM1=none $lines '$BUILD/veldar'; tmux -L '$socket' kill-server" \; \
    split-window -v -t 0 -l 14 "cd '$DEMO/office' && cat README.txt && PATH='$BUILD':\$PATH \${SHELL:-sh}" \; \
    select-pane -t 0 || true
echo "demo: the vault, both stations' clones and the office are in $DEMO"
