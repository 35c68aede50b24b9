#!/bin/sh
# make demo: the shop on one machine. The vault of tools/demo_vault.sh (a
# central bare repository, two stations' clones of it, an office clone),
# station MILL-A's on the example workshop with its four NCs played by
# ncsim on ptys, station MILL-B's beside it, an office shell for
# veldar-vault, and the shop page on the same vault and broker; tmux shows
# the two stations and the office. MILL-A's control punches an edited
# program five seconds after the start: it appears in `veldar-vault
# pending` and on the page's import queue, and once accepted and released
# both stations serve it within VAULTSYNC. Everything the demo started is
# stopped when it ends, however it ends. Received programs stay under DEMO_DIR.
#
# With --mqtt it is the one station of before, no vault: a mosquitto
# broker of the demo's own runs beside it, the station publishes its
# status there, and tmux shows the topics updating with mosquitto_sub
# below the station.
#
#   tools/demo.sh BUILD_DIR DEMO_DIR [--mqtt]
set -eu

if [ $# -lt 2 ] || [ $# -gt 3 ] || { [ $# -eq 3 ] && [ "$3" != --mqtt ]; }; then
    echo "usage: $0 BUILD_DIR DEMO_DIR [--mqtt]" >&2
    exit 2
fi
WITH_MQTT=0
[ $# -eq 3 ] && WITH_MQTT=1
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/tools/shop_demo.sh"
BUILD=$(cd "$1" && pwd)
mkdir -p "$2"
DEMO=$(cd "$2" && pwd)
VELDAR="$BUILD/veldar"
NCSIM="$BUILD/ncsim"

for program in "$VELDAR" "$NCSIM"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is missing; build it with make first" >&2
        exit 1
    fi
done
if [ ! -t 0 ] || [ ! -t 1 ]; then
    echo "demo: the station needs a terminal; run make demo from one" >&2
    exit 1
fi

if [ $WITH_MQTT = 1 ]; then
    # A fresh copy of the workshop every time, so the catalogue is rebuilt from it.
    rm -rf "$DEMO/shop"
    cp -R "$ROOT/examples/shop" "$DEMO/shop"
else
    if ! command -v tmux >/dev/null; then
        echo "demo: tmux is missing (Debian package tmux)" >&2
        exit 1
    fi
    VAULT_DIR="$DEMO/vault"
    "$ROOT/tools/demo_vault.sh" "$BUILD" "$DEMO" --prepare >/dev/null
    SYNC=${DEMO_VAULTSYNC:-10}
fi

pids=""
broker=""
tmux_socket=""
stations_socket=""
stop_ncs() {
    shop_demo_stop
    [ -n "$tmux_socket" ] && tmux -L "$tmux_socket" kill-server 2>/dev/null || true
    [ -n "$stations_socket" ] && tmux -S "$stations_socket" kill-server 2>/dev/null || true
    [ -n "$broker" ] && kill "$broker" 2>/dev/null || true
    [ -n "$broker" ] && wait "$broker" 2>/dev/null || true
    broker=
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait "$pid" 2>/dev/null || true; done
    pids=""
}
trap stop_ncs EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# Each NC at the line rate and framing its NCn lines in veldar.ini give it;
# MILL-A's operator punches an edited program a few seconds after the start.
start_nc() {
    n=$1 baud=$2 framing=$3
    shift 3
    link="$DEMO/ttyNC$n"
    mkdir -p "$DEMO/received/nc$n"
    rm -f "$link"
    "$NCSIM" --pty --link "$link" --baud "$baud" --framing "$framing" \
        --out "$DEMO/received/nc$n" --report "$DEMO/ncsim$n.report" \
        --idle-timeout 0 --parent-death "$@" >"$DEMO/ncsim$n.log" 2>&1 &
    pids="$pids $!"
}
start_nc 1 9600 7E1 --punch "$ROOT/examples/shop/machine/o1011.nc" --punch-after 5
start_nc 2 9600 7E1
start_nc 3 9600 7E1
start_nc 4 19200 8N1

for n in 1 2 3 4; do
    tries=0
    while [ ! -e "$DEMO/ttyNC$n" ]; do
        tries=$((tries + 1))
        if [ $tries -gt 50 ]; then
            echo "demo: the simulated NC for COM$n did not start; see $DEMO/ncsim$n.log" >&2
            exit 1
        fi
        sleep 0.1
    done
done

status=0
if [ $WITH_MQTT = 1 ]; then
    for program in mosquitto mosquitto_sub tmux; do
        if ! command -v $program >/dev/null && [ ! -x /usr/sbin/$program ]; then
            echo "demo: $program is missing (Debian packages mosquitto, mosquitto-clients, tmux)" >&2
            exit 1
        fi
    done
    # A free loopback port for the demo's broker.
    port=18830
    while [ $port -lt 18900 ]; do
        printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' $port > "$DEMO/mosquitto.conf"
        /usr/sbin/mosquitto -c "$DEMO/mosquitto.conf" >"$DEMO/mosquitto.log" 2>&1 &
        broker=$!
        sleep 0.5
        if kill -0 "$broker" 2>/dev/null; then break; fi
        broker=""
        port=$((port + 1))
    done
    if [ -z "$broker" ]; then
        echo "demo: mosquitto would not start; see $DEMO/mosquitto.log" >&2
        exit 1
    fi
    printf '\n# Status to the demo broker.\nMQTT=127.0.0.1:%s\nSTATION=demo\n' $port >> "$DEMO/shop/veldar.ini"
    shop_demo_start "$BUILD" "$DEMO" "$ROOT" "$port"
    shop_demo_say
    echo "demo: broker on 127.0.0.1:$port; the station below, mosquitto_sub -v -t 'veldar/#' under it"
    tmux_socket="veldar-demo-$$"
    station="cd '$DEMO/shop' && VELDAR_COM1='$DEMO/ttyNC1' VELDAR_COM2='$DEMO/ttyNC2' VELDAR_COM3='$DEMO/ttyNC3' \
VELDAR_COM4='$DEMO/ttyNC4' VELDAR_SOUND='${VELDAR_SOUND:-none}' '$VELDAR'; echo \$? > '$DEMO/exit.txt'; \
tmux -L '$tmux_socket' kill-server"
    rm -f "$DEMO/exit.txt"
    tmux -L "$tmux_socket" -f /dev/null new-session -s demo "$station" \; \
        split-window -v -l 12 "mosquitto_sub -h 127.0.0.1 -p $port -v -t 'veldar/#'" \; \
        select-pane -t 0 || true
    tmux_socket=""
    status=$(cat "$DEMO/exit.txt" 2>/dev/null || echo 1)
else
    # The shop page on the demo's vault, both stations publishing to its broker.
    shop_demo_start "$BUILD" "$DEMO" "$ROOT" "" "$VAULT_DIR/central.git"
    if [ -n "$shop_broker" ]; then
        for station in mill-a mill-b; do
            printf '\n# Status for the shop page.\nMQTT=127.0.0.1:%s\n' "$shop_broker_port" >> "$VAULT_DIR/$station/veldar.ini"
        done
    fi
    login=""
    [ -f "$DEMO/shop-page/login.txt" ] && login="
The shop page: $(cat "$DEMO/shop-page/login.txt")
(Programs, Import queue: the same decisions as veldar-vault.)"
    cat > "$VAULT_DIR/office/README.txt" <<TXT
The office of the demo shop. In a few seconds MILL-A punches O1011; then:

  veldar-vault pending
  veldar-vault diff ID
  veldar-vault accept ID --as progs/mill/cover-edited.nc -m "the operator's edit, proven"
  veldar-vault release progs/mill/cover-edited.nc -m "for both mills"
  veldar-vault history progs/mill/cover-edited.nc

Within $SYNC seconds both stations list COVER-PLATE-EDITED for MILL-A and MILL-B.
Ctrl+E F4 in a station's pane ends the demo; exit here ends the office shell.$login
TXT
    shop_demo_say
    echo "demo: the vault, both stations' clones and the office are in $VAULT_DIR"
    sleep 1
    stations_socket="$DEMO/tmux.sock"
    rm -f "$DEMO/exit.txt"
    lines="VELDAR_SOUND=${VELDAR_SOUND:-none}"
    TMUX= tmux -S "$stations_socket" -f /dev/null new-session -s demo -x 160 -y 50 \
        "cd '$VAULT_DIR/mill-a' && VELDAR_COM1='$DEMO/ttyNC1' VELDAR_COM2='$DEMO/ttyNC2' VELDAR_COM3='$DEMO/ttyNC3' \
VELDAR_COM4='$DEMO/ttyNC4' $lines '$VELDAR'; echo \$? > '$DEMO/exit.txt'; tmux -S '$stations_socket' kill-server" \; \
        split-window -h "cd '$VAULT_DIR/mill-b' && VELDAR_COM1=none VELDAR_COM2=none VELDAR_COM3=none VELDAR_COM4=none \
$lines '$VELDAR'; tmux -S '$stations_socket' kill-server" \; \
        split-window -v -t 0 -l 14 "cd '$VAULT_DIR/office' && cat README.txt && PATH='$BUILD':\$PATH \${SHELL:-sh}" \; \
        select-pane -t 0 || true
    stations_socket=""
    status=$(cat "$DEMO/exit.txt" 2>/dev/null || echo 1)
fi

stop_ncs
echo "demo: the station ended with exit code $status"
[ $WITH_MQTT = 1 ] || echo "demo: the vault, the stations' clones and the office stay in $VAULT_DIR"
[ -f "$DEMO/shop-page/login.txt" ] && echo "demo: the shop page ran at $(cut -d' ' -f1 "$DEMO/shop-page/login.txt")"
station_dir="$DEMO/shop"
[ $WITH_MQTT = 1 ] || station_dir="$VAULT_DIR/mill-a"
echo "demo: log in $station_dir/log.txt"
echo "demo: programs the station received from the NCs are in $station_dir/received"
for n in 1 2 3 4; do
    count=$(find "$DEMO/received/nc$n" -type f | wc -l)
    echo "demo: NC$n received $count program(s) in $DEMO/received/nc$n"
done
exit $status
