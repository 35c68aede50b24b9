# Sourced by tools/demo.sh: the shop page beside the demo's stations. A
# broker of its own (unless the demo has one), the demo's vault (or one
# made from the example workshop's programs), a demo user with a fresh
# password, and veldar-shop on a free loopback port (plain HTTP: loopback only).
#
#   shop_demo_start BUILD DEMO ROOT [BROKER_PORT [VAULT_REMOTE]]   sets shop_pid, shop_broker, shop_port
#   shop_demo_say                                   prints the address and the login
#   shop_demo_stop

shop_pid=""
shop_broker=""
shop_port=""
shop_broker_port=""

shop_demo_start() {
    build=$1 demo=$2 root=$3 shop_broker_port=${4:-} vault=${5:-}
    shop="$build/veldar-shop"
    if [ ! -x "$shop" ] || ! command -v git >/dev/null || [ ! -x /usr/sbin/mosquitto ]; then
        echo "demo: the shop page needs $shop, git and mosquitto; not started" >&2
        return 0
    fi
    mkdir -p "$demo/shop-page"
    if [ -z "$shop_broker_port" ]; then
        for port in $(seq 18930 18990); do
            printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$demo/shop-page/mosquitto.conf"
            /usr/sbin/mosquitto -c "$demo/shop-page/mosquitto.conf" >"$demo/shop-page/mosquitto.log" 2>&1 &
            shop_broker=$!
            sleep 0.5
            if kill -0 "$shop_broker" 2>/dev/null; then shop_broker_port=$port; break; fi
            shop_broker=""
        done
        [ -n "$shop_broker_port" ] || { echo "demo: no broker for the shop page" >&2; return 0; }
    fi
    if [ -z "$vault" ]; then
        # A vault of its own: the example programs on main and released.
        vault="$demo/shop-page/vault.git"
        rm -rf "$vault" "$demo/shop-page/work"
        git init --quiet --bare -b main "$vault"
        git init --quiet -b main "$demo/shop-page/work"
        cp -R "$root/examples/shop/progs/." "$demo/shop-page/work/"
        (cd "$demo/shop-page/work" && git add -A &&
            GIT_AUTHOR_NAME=demo GIT_AUTHOR_EMAIL=demo@veldar.example GIT_COMMITTER_NAME=demo \
            GIT_COMMITTER_EMAIL=demo@veldar.example git commit --quiet -m "the example workshop's programs" &&
            git push --quiet "$vault" main main:release)
        rm -rf "$demo/shop-page/work"
    fi
    rm -rf "$demo/shop-page/clone.git"
    shop_password=$(openssl rand -hex 8)
    rm -f "$demo/shop-page/users"
    printf '%s\n' "$shop_password" | "$shop" adduser "$demo/shop-page/users" demo programmer >/dev/null
    # A free loopback port: veldar-shop ends at once when it cannot listen.
    for port in $(seq 18443 18500); do
        printf 'MQTT=127.0.0.1:%s\nVAULTREMOTE=%s\nVAULT=clone.git\nVAULTFETCH=10\nLISTEN=127.0.0.1:%s\nUSERS=users\n' \
            "$shop_broker_port" "$vault" "$port" >"$demo/shop-page/shop.ini"
        "$shop" "$demo/shop-page/shop.ini" >>"$demo/shop-page/shop.log" 2>&1 &
        shop_pid=$!
        sleep 0.5
        if kill -0 "$shop_pid" 2>/dev/null; then shop_port=$port; break; fi
        shop_pid=""
    done
    [ -n "$shop_pid" ] || { echo "demo: the shop page would not start; see $demo/shop-page/shop.log" >&2; return 0; }
    printf 'http://127.0.0.1:%s/  user demo  password %s\n' "$shop_port" "$shop_password" >"$demo/shop-page/login.txt"
}

shop_demo_say() {
    [ -n "$shop_pid" ] || return 0
    echo "demo: the shop page: $(cat "$DEMO/shop-page/login.txt") (log in $DEMO/shop-page/shop.log)"
}

shop_demo_stop() {
    [ -n "$shop_pid" ] && kill "$shop_pid" 2>/dev/null || true
    [ -n "$shop_pid" ] && wait "$shop_pid" 2>/dev/null || true
    [ -n "$shop_broker" ] && kill "$shop_broker" 2>/dev/null || true
    [ -n "$shop_broker" ] && wait "$shop_broker" 2>/dev/null || true
    shop_pid=""
    shop_broker=""
}
