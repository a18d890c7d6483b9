#!/usr/bin/env bash
# A private test network with a home router, built from network namespaces,
# for the port-forwarding tests:
#
#   client    10.23.0.2 --+
#                         +-- 10.23.0.1 [router] 11.22.0.1 ---- 11.22.0.2 internet
#   neighbour 10.23.0.3 --+   (LAN bridge)       (WAN side)
#
# The router forwards and masquerades LAN traffic to the internet host; its
# UPnP daemon (Debian's miniupnpd, nftables backend) is started by the test
# itself through "gateway", so that a test can also run without one.
# miniupnpd refuses to forward while its external address is a private one,
# hence the public-looking 11.22.0.0/24: it exists only inside these
# namespaces, none of which is linked to the machine's own network.
#
# Usage:
#   upnp_network.sh run COMMAND...        build the network, run COMMAND as the
#                                         client, tear everything down (also when
#                                         COMMAND fails or the run is interrupted);
#                                         exits with COMMAND's status, or 77 when
#                                         this machine cannot create namespaces
#   upnp_network.sh gateway SECURE DIR    (inside a run) miniupnpd in the
#                                         foreground, its files in DIR; SECURE is
#                                         yes or no (no: a host may replace another
#                                         host's mapping)
#   upnp_network.sh on HOST COMMAND...    (inside a run) COMMAND on HOST: router,
#                                         neighbour, internet or client
#
# A run exports FERNWAVE_UPNP_NET (its name), FERNWAVE_UPNP_SCRIPT (this file)
# and the addresses below to COMMAND. Names are unique per run, so runs on one
# machine never meet; a run killed outright is cleaned up by the next one.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

LAN_NET=10.23.0.0/24
ROUTER_LAN_IP=10.23.0.1
CLIENT_IP=10.23.0.2
NEIGHBOUR_IP=10.23.0.3
ROUTER_WAN_IP=11.22.0.1
INTERNET_IP=11.22.0.2
HTTP_PORT=5000
HOSTS=(router client neighbour internet)
LOCK_DIR=/run/fernwave-upnp-tests
# Leaves room for the clean-up within the test's own time limit.
RUN_TIMEOUT=${FERNWAVE_UPNP_TIMEOUT:-540}

say() { echo "upnp_network: $*" >&2; }

ns() { echo "$1-$2"; }

# Ends what is left in a run's namespaces and deletes them.
teardown() {
    local name=$1 host pid
    for host in "${HOSTS[@]}" probe; do
        [ -e "/run/netns/$(ns "$name" "$host")" ] || continue
        for pid in $(ip netns pids "$(ns "$name" "$host")" 2>/dev/null); do
            kill -KILL "$pid" 2>/dev/null || true
        done
        ip netns delete "$(ns "$name" "$host")" 2>/dev/null || say "could not delete namespace $(ns "$name" "$host")"
    done
}

# A run whose lock nobody holds any more was killed before it could clean up.
sweep_stale_runs() {
    local lock name fd
    for lock in "$LOCK_DIR"/*.lock; do
        [ -e "$lock" ] || continue
        name=$(basename "$lock" .lock)
        exec {fd}<>"$lock"
        if flock -n "$fd"; then
            say "removing the leftovers of run $name"
            teardown "$name"
            rm -f "$lock"
        fi
        exec {fd}>&-
    done
}

add_host() {
    local name=$1 host=$2
    ip netns add "$(ns "$name" "$host")" || return 1
    ip -n "$(ns "$name" "$host")" link set lo up
    ip netns exec "$(ns "$name" "$host")" sysctl -q -w net.ipv6.conf.all.disable_ipv6=1 >/dev/null 2>&1 || true
}

build_network() {
    local name=$1 host link
    local router client neighbour internet
    router=$(ns "$name" router)
    client=$(ns "$name" client)
    neighbour=$(ns "$name" neighbour)
    internet=$(ns "$name" internet)
    for host in "${HOSTS[@]}"; do
        add_host "$name" "$host" || return 1
    done
    # Every link end is created inside its namespace: nothing appears in the
    # machine's own namespace, even for a moment.
    ip -n "$router" link add br-lan type bridge
    ip link add lan-a netns "$router" type veth peer name lan0 netns "$client"
    ip link add lan-b netns "$router" type veth peer name lan0 netns "$neighbour"
    ip link add wan0 netns "$router" type veth peer name wan0 netns "$internet"
    ip -n "$router" link set lan-a master br-lan
    ip -n "$router" link set lan-b master br-lan
    ip -n "$router" addr add "$ROUTER_LAN_IP/24" dev br-lan
    ip -n "$router" addr add "$ROUTER_WAN_IP/24" dev wan0
    ip -n "$client" addr add "$CLIENT_IP/24" dev lan0
    ip -n "$neighbour" addr add "$NEIGHBOUR_IP/24" dev lan0
    ip -n "$internet" addr add "$INTERNET_IP/24" dev wan0
    for link in br-lan lan-a lan-b wan0; do
        ip -n "$router" link set "$link" up
    done
    ip -n "$client" link set lan0 up
    ip -n "$neighbour" link set lan0 up
    ip -n "$internet" link set wan0 up
    # LAN hosts send everything, SSDP multicast included, to the router; the
    # router and the internet host have no default route at all.
    ip -n "$client" route add default via "$ROUTER_LAN_IP"
    ip -n "$neighbour" route add default via "$ROUTER_LAN_IP"
    ip netns exec "$router" sysctl -q -w net.ipv4.ip_forward=1 >/dev/null
    # The chains miniupnpd adds its rules to: it does not create them itself.
    ip netns exec "$router" nft -f - <<'RULES'
table inet filter {
    chain forward {
        type filter hook forward priority 0; policy drop;
        ct state established,related accept
        iifname "br-lan" oifname "wan0" accept
        jump miniupnpd
    }
    chain miniupnpd {
    }
    chain prerouting {
        type nat hook prerouting priority -100; policy accept;
        jump prerouting_miniupnpd
    }
    chain postrouting {
        type nat hook postrouting priority 100; policy accept;
        jump postrouting_miniupnpd
        oifname "wan0" masquerade
    }
    chain prerouting_miniupnpd {
    }
    chain postrouting_miniupnpd {
    }
}
RULES
}

cmd_run() {
    [ $# -gt 0 ] || { say "run needs a command"; exit 2; }
    if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
        say "SKIP: the port-forwarding tests need root and iproute2 for network namespaces"
        exit 77
    fi
    local tool
    for tool in miniupnpd nft upnpc tcpdump; do
        command -v "$tool" >/dev/null || { say "$tool is missing (scripts/test.sh installs it)"; exit 1; }
    done
    mkdir -p "$LOCK_DIR"
    sweep_stale_runs
    local name lock_fd
    name=fwu$(tr -dc a-z0-9 </dev/urandom | head -c 6 || true)
    exec {lock_fd}>"$LOCK_DIR/$name.lock"
    flock -n "$lock_fd"
    # From here on, whatever happens, the namespaces go.
    trap 'teardown "$name"; rm -f "$LOCK_DIR/$name.lock"' EXIT
    trap 'exit 143' TERM HUP
    trap 'exit 130' INT
    if ! add_host "$name" probe 2>/dev/null; then
        say "SKIP: this machine cannot create network namespaces"
        exit 77
    fi
    ip netns delete "$(ns "$name" probe)"
    if ! build_network "$name"; then
        say "could not build the test network (the kernel needs veth, bridge and nf_tables with NAT)"
        exit 1
    fi
    export FERNWAVE_UPNP_NET=$name
    FERNWAVE_UPNP_SCRIPT=$(readlink -f "$0")
    export FERNWAVE_UPNP_SCRIPT
    export FERNWAVE_UPNP_CLIENT_IP=$CLIENT_IP FERNWAVE_UPNP_NEIGHBOUR_IP=$NEIGHBOUR_IP
    export FERNWAVE_UPNP_ROUTER_IP=$ROUTER_LAN_IP FERNWAVE_UPNP_EXTERNAL_IP=$ROUTER_WAN_IP
    export FERNWAVE_UPNP_INTERNET_IP=$INTERNET_IP
    export FERNWAVE_UPNP_ROOTDESC=http://$ROUTER_LAN_IP:$HTTP_PORT/rootDesc.xml
    # In the background, so that a signal to this script is acted on at once
    # rather than after the command; the lock stays with this script.
    timeout -k 10 "$RUN_TIMEOUT" ip netns exec "$(ns "$name" client)" "$@" {lock_fd}>&- &
    local command=$! status=0
    trap 'kill -TERM $command 2>/dev/null; wait $command; exit 143' TERM HUP
    trap 'kill -TERM $command 2>/dev/null; wait $command; exit 130' INT
    wait "$command" || status=$?
    exit "$status"
}

cmd_gateway() {
    local secure=${1:-} dir=${2:-}
    [[ $secure =~ ^(yes|no)$ ]] && [ -d "$dir" ] || { say "gateway needs yes or no and a folder"; exit 2; }
    [ -n "${FERNWAVE_UPNP_NET:-}" ] || { say "gateway runs inside a run"; exit 2; }
    cat >"$dir/miniupnpd.conf" <<CONF
ext_ifname=wan0
listening_ip=br-lan
http_port=$HTTP_PORT
ipv6_disable=yes
enable_upnp=yes
enable_natpmp=no
secure_mode=$secure
system_uptime=no
uuid=$(cat /proc/sys/kernel/random/uuid)
friendly_name=Fernwave test router
lease_file=$dir/leases
upnp_table_name=filter
upnp_nat_table_name=filter
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 $LAN_NET 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
    # A fresh router: no mapping left by an earlier daemon.
    local chain
    for chain in miniupnpd prerouting_miniupnpd postrouting_miniupnpd; do
        ip netns exec "$(ns "$FERNWAVE_UPNP_NET" router)" nft flush chain inet filter "$chain"
    done
    # The daemon becomes this process, so that the test ends it by its id.
    exec ip netns exec "$(ns "$FERNWAVE_UPNP_NET" router)" miniupnpd -d -f "$dir/miniupnpd.conf" -P "$dir/pid"
}

cmd_on() {
    local host=${1:-}
    shift || true
    [[ $host =~ ^(router|neighbour|internet|client)$ ]] || { say "unknown host '$host'"; exit 2; }
    [ -n "${FERNWAVE_UPNP_NET:-}" ] || { say "on runs inside a run"; exit 2; }
    exec ip netns exec "$(ns "$FERNWAVE_UPNP_NET" "$host")" "$@"
}

case "${1:-}" in
    run) shift; cmd_run "$@" ;;
    gateway) shift; cmd_gateway "$@" ;;
    on) shift; cmd_on "$@" ;;
    *) sed -n '/^# Usage:/,/^# A run/p' "$0" >&2; exit 2 ;;
esac
