#!/usr/bin/env bash
# A network link with a delay, for benches of the SMB destination over a
# network instead of loopback (where a request costs next to nothing, so
# the count of round trips never shows). Two network namespaces, the
# server's and the client's, each at one end of a veth pair whose other
# ends sit in a third namespace on two bridges; a vde_switch hub on a tap of
# the first bridge and wirefilter between the hub and a tap of the second
# carry every frame across, each way after the same delay (this kernel has
# no netem). Needs root, iproute2 and Debian's vde2 (vde_switch, wirefilter).
#
#   bench/delayedlink.sh up RTT_MS    makes the link (RTT_MS: the round trip)
#   bench/delayedlink.sh ping         the round trip measured now
#   bench/delayedlink.sh smb BENCH [ARGS...]
#                                     runs BENCH smb in the client's namespace
#                                     with its server in the server's, over
#                                     the link (ARGS as for tandrel-bench smb)
#   bench/delayedlink.sh down         removes the link and what it started
#
# For example, the first pass of 1,000 small files and a no-change pass,
# this build beside another, with 10 ms round trips:
#   bench/delayedlink.sh up 10
#   bench/delayedlink.sh smb build/bench/tandrel-bench --files 1000 --folders 20 \
#       --rounds 3 --other OTHER/build/bench/tandrel-bench
#   bench/delayedlink.sh down
# The round trip grows when the processors are busy: measure it (ping)
# beside the figures.
set -euo pipefail
prefix=tandrel-dl
srv=$prefix-srv cli=$prefix-cli mid=$prefix-mid
srvAddress=10.246.60.1 cliAddress=10.246.60.2
run=/run/$prefix

inNs() {
    local ns=$1
    shift
    ip netns exec "$ns" "$@"
}

up() {
    local rtt=${1:?round trip in ms}
    command -v vde_switch >/dev/null && command -v wirefilter >/dev/null ||
        { echo "vde_switch and wirefilter are needed: apt-get install vde2" >&2; exit 1; }
    if ip netns list | grep -q "^$mid\b"; then
        echo "the link is up already (bench/delayedlink.sh down first)" >&2
        exit 1
    fi
    mkdir -p "$run"
    ip netns add "$srv"
    ip netns add "$cli"
    ip netns add "$mid"
    ip link add s0 netns "$srv" type veth peer name ms netns "$mid"
    ip link add c0 netns "$cli" type veth peer name mc netns "$mid"
    inNs "$mid" ip tuntap add tA mode tap
    inNs "$mid" ip tuntap add tB mode tap
    for bridge in brA brB; do
        inNs "$mid" ip link add "$bridge" type bridge
    done
    inNs "$mid" ip link set ms master brA
    inNs "$mid" ip link set tA master brA
    inNs "$mid" ip link set mc master brB
    inNs "$mid" ip link set tB master brB
    for dev in lo ms mc tA tB brA brB; do
        inNs "$mid" ip link set "$dev" up
    done
    inNs "$srv" ip addr add "$srvAddress/24" dev s0
    inNs "$cli" ip addr add "$cliAddress/24" dev c0
    for ns in "$srv" "$cli"; do
        inNs "$ns" ip link set lo up
    done
    inNs "$srv" ip link set s0 up
    inNs "$cli" ip link set c0 up
    # Static neighbours: no address resolution waits on the delay.
    local srvMac cliMac
    srvMac=$(inNs "$srv" cat /sys/class/net/s0/address)
    cliMac=$(inNs "$cli" cat /sys/class/net/c0/address)
    inNs "$srv" ip neigh replace "$cliAddress" lladdr "$cliMac" dev s0 nud permanent
    inNs "$cli" ip neigh replace "$srvAddress" lladdr "$srvMac" dev c0 nud permanent
    inNs "$mid" vde_switch --daemon --hub --tap tA --sock "$run/switch" --pidfile "$run/switch.pid" \
        </dev/null >"$run/switch.log" 2>&1
    # Half the round trip each way. wirefilter reads commands on its
    # standard input, which the sleep keeps open; the shell leads a process
    # group of its own, which down ends.
    local half
    half=$(python3 -c "print($rtt / 2)")
    inNs "$mid" setsid -f sh -c 'echo $$ >"$1/filter.pid"; sleep infinity | wirefilter -v "$1/switch:tap://tB" -d "$2"' \
        sh "$run" "$half" </dev/null >"$run/filter.log" 2>&1
    ping_
}

# The round trip as a TCP connect to a closed port of the server's end
# takes it (its refusal comes back at once), ten times.
ping_() {
    inNs "$cli" python3 - "$srvAddress" <<'EOF'
import socket, sys, time
took = []
for attempt in range(60):
    s = socket.socket()
    s.settimeout(2)
    start = time.monotonic()
    try:
        s.connect((sys.argv[1], 9))
    except ConnectionRefusedError:
        took.append((time.monotonic() - start) * 1000)
    except OSError:
        time.sleep(0.2)
    finally:
        s.close()
    if len(took) == 10:
        break
if not took:
    sys.exit("no answer across the link")
took.sort()
print("round trip: min %.2f ms, median %.2f ms, max %.2f ms (%d connects)"
      % (took[0], took[len(took) // 2], took[-1], len(took)))
EOF
}

down() {
    if [ -f "$run/filter.pid" ]; then
        kill -- -"$(cat "$run/filter.pid")" 2>/dev/null || true
        rm -f "$run/filter.pid"
    fi
    if [ -f "$run/switch.pid" ]; then
        kill "$(cat "$run/switch.pid")" 2>/dev/null || true
        rm -f "$run/switch.pid"
    fi
    for ns in "$srv" "$cli" "$mid"; do
        ip netns del "$ns" 2>/dev/null || true
    done
    rm -rf "$run"
}

case ${1:-} in
up) up "${2:-}" ;;
ping) ping_ ;;
smb)
    shift
    bench=${1:?tandrel-bench}
    shift
    inNs "$cli" "$bench" smb --netns "$srv" --address "$srvAddress" "$@"
    ;;
down) down ;;
*)
    sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2
    exit 2
    ;;
esac
