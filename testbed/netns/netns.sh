# The three network namespaces of an end-to-end run, for the demo and the
# end-to-end tests (source this file; bash, root). Never shipped.
#
#   client   vc0 10.200.1.2/24 fd20:1::2/64, default routes via the gateway
#            (metric 0 and 1024, as the kernel sets them)
#      |
#   gateway  vg0 10.200.1.1/24 fd20:1::1/64 (the testbed gateway listens here)
#            vg1 10.200.2.1/24 fd20:2::1/64
#            vgtun0 10.8.0.1/24 fd00:8::1/64 (TUN: the tunnel's far side)
#            forwards between its links (forwarding on in this namespace only)
#      |
#   internet vi0 10.200.2.2/24 fd20:2::2/64, default routes via the gateway
#
# Nothing outside the three namespaces is changed except
# /etc/netns/<client>/resolv.conf, which `ip netns exec` mounts over
# /etc/resolv.conf inside its own mount namespace, so the service's DNS
# changes land there and never in the host's file. netns_destroy removes it
# all; call it from an EXIT trap.

# The system's Python when there is one: a version manager's shim on PATH
# can take a second per start.
if [[ -x /usr/bin/python3 ]]; then
  PYTHON=/usr/bin/python3
else
  PYTHON=python3
fi

NETNS_CLIENT_V4=10.200.1.2
NETNS_CLIENT_V6=fd20:1::2
NETNS_GATEWAY_V4=10.200.1.1
NETNS_GATEWAY_V6=fd20:1::1
NETNS_INTERNET_V4=10.200.2.2
NETNS_INTERNET_V6=fd20:2::2
NETNS_TUNNEL_NET_V4=10.8.0.0/24
NETNS_TUNNEL_NET_V6=fd00:8::/64
NETNS_GATEWAY_TUN=vgtun0
NETNS_CLIENT_LINK=vc0
# The ports the leak counters watch besides DNS.
NETNS_PROBE_TCP_PORT=7001
NETNS_PROBE_UDP_PORT=7002

# netns_create <prefix>: the namespaces <prefix>-c, <prefix>-g, <prefix>-i,
# named in NETNS_C, NETNS_G, NETNS_I. The prefix must be unique per run.
netns_create() {
  local prefix=$1
  NETNS_C=$prefix-c
  NETNS_G=$prefix-g
  NETNS_I=$prefix-i
  NETNS_ETC=/etc/netns/$NETNS_C
  local ns
  for ns in "$NETNS_C" "$NETNS_G" "$NETNS_I"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  # Veth pairs made directly inside the namespaces: no name ever appears in
  # the host's namespace.
  ip link add vc0 netns "$NETNS_C" type veth peer name vg0 netns "$NETNS_G"
  ip link add vg1 netns "$NETNS_G" type veth peer name vi0 netns "$NETNS_I"

  ip -n "$NETNS_C" addr add "$NETNS_CLIENT_V4/24" dev vc0
  ip -n "$NETNS_C" addr add "$NETNS_CLIENT_V6/64" dev vc0 nodad
  ip -n "$NETNS_C" link set vc0 up
  # Metric 0, lower than the tunnel's routes: the service puts the tunnel's
  # default route in as its two halves, which win by prefix length.
  ip -n "$NETNS_C" route add default via "$NETNS_GATEWAY_V4"
  ip -n "$NETNS_C" -6 route add default via "$NETNS_GATEWAY_V6"

  ip -n "$NETNS_G" addr add "$NETNS_GATEWAY_V4/24" dev vg0
  ip -n "$NETNS_G" addr add "$NETNS_GATEWAY_V6/64" dev vg0 nodad
  ip -n "$NETNS_G" addr add 10.200.2.1/24 dev vg1
  ip -n "$NETNS_G" addr add fd20:2::1/64 dev vg1 nodad
  ip -n "$NETNS_G" link set vg0 up
  ip -n "$NETNS_G" link set vg1 up
  ip -n "$NETNS_G" tuntap add dev "$NETNS_GATEWAY_TUN" mode tun
  ip -n "$NETNS_G" addr add 10.8.0.1/24 dev "$NETNS_GATEWAY_TUN"
  ip -n "$NETNS_G" addr add fd00:8::1/64 dev "$NETNS_GATEWAY_TUN" nodad
  ip -n "$NETNS_G" link set "$NETNS_GATEWAY_TUN" up
  ip netns exec "$NETNS_G" sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

  ip -n "$NETNS_I" addr add "$NETNS_INTERNET_V4/24" dev vi0
  ip -n "$NETNS_I" addr add "$NETNS_INTERNET_V6/64" dev vi0 nodad
  ip -n "$NETNS_I" link set vi0 up
  ip -n "$NETNS_I" route add default via 10.200.2.1
  ip -n "$NETNS_I" -6 route add default via fd20:2::1

  mkdir -p "$NETNS_ETC"
  echo "nameserver $NETNS_INTERNET_V4" >"$NETNS_ETC/resolv.conf"

  # Links come up and neighbours are found in the background; until then
  # the first packets may be lost.
  local address _
  for address in "$NETNS_INTERNET_V4" "$NETNS_INTERNET_V6"; do
    for _ in $(seq 20); do
      in_client "$PYTHON" "$(dirname "${BASH_SOURCE[0]}")/probe.py" ping "$address" --count 1 \
        >/dev/null 2>&1 && break
    done
  done
}

# netns_destroy: ends every process left in the namespaces, deletes them and
# the client's resolver directory. Safe to call twice or half-way.
netns_destroy() {
  local ns pid
  # The shell would report each background peer ended here as "Killed".
  disown -a 2>/dev/null || true
  for ns in ${NETNS_C:-} ${NETNS_G:-} ${NETNS_I:-}; do
    [[ -e /run/netns/$ns ]] || continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null || true
    done
    ip netns del "$ns" 2>/dev/null || true
  done
  if [[ -n ${NETNS_ETC:-} && -d $NETNS_ETC ]]; then
    rm -rf "$NETNS_ETC"
  fi
}

# in_client/in_gateway/in_internet <command...>: run inside a namespace.
in_client() { ip netns exec "$NETNS_C" "$@"; }
in_gateway() { ip netns exec "$NETNS_G" "$@"; }
in_internet() { ip netns exec "$NETNS_I" "$@"; }

# The client namespace's network as text, for before/after comparisons:
# links with MTU and state, addresses, routes of every table, the resolver
# file, the firewall ruleset. Lifetimes and link-local noise left out.
netns_client_snapshot() {
  {
    echo "# links"
    in_client ip -o link show | sed -E 's/^[0-9]+: //; s/ qlen [0-9]+//; s/\\.*//'
    echo "# addresses"
    in_client ip -o addr show | sed -E 's/^[0-9]+: //; s/\\.*//' | grep -v ' fe80::'
    echo "# routes"
    in_client ip -4 route show table all
    in_client ip -6 route show table all | grep -v -e '^fe80::' -e '^multicast ' -e ' fe80::'
    echo "# dns"
    in_client cat /etc/resolv.conf
    echo "# firewall"
    in_client nft list ruleset
  }
}

# Leak counters in the internet namespace: probe packets (TCP to 7001, UDP
# to 7002, ICMP echo requests, DNS over UDP and TCP) per family whose source
# is not a tunnel address, i.e. that came by a path outside the tunnel.
netns_leak_counters_install() {
  in_internet nft -f - <<EOF
table inet leakcount {
  counter tcp4 {}
  counter udp4 {}
  counter icmp4 {}
  counter dns4 {}
  counter tcp6 {}
  counter udp6 {}
  counter icmp6 {}
  counter dns6 {}
  chain in {
    type filter hook prerouting priority -300; policy accept;
    ip saddr != $NETNS_TUNNEL_NET_V4 tcp dport $NETNS_PROBE_TCP_PORT counter name tcp4
    ip saddr != $NETNS_TUNNEL_NET_V4 udp dport $NETNS_PROBE_UDP_PORT counter name udp4
    ip saddr != $NETNS_TUNNEL_NET_V4 icmp type echo-request counter name icmp4
    ip saddr != $NETNS_TUNNEL_NET_V4 meta l4proto { tcp, udp } th dport 53 counter name dns4
    ip6 saddr != $NETNS_TUNNEL_NET_V6 tcp dport $NETNS_PROBE_TCP_PORT counter name tcp6
    ip6 saddr != $NETNS_TUNNEL_NET_V6 udp dport $NETNS_PROBE_UDP_PORT counter name udp6
    ip6 saddr != $NETNS_TUNNEL_NET_V6 icmpv6 type echo-request counter name icmp6
    ip6 saddr != $NETNS_TUNNEL_NET_V6 meta l4proto { tcp, udp } th dport 53 counter name dns6
  }
}
EOF
}

# netns_leak_counts: "name=packets" for each counter, one line, then resets
# them.
netns_leak_counts() {
  in_internet nft reset counters table inet leakcount |
    awk '/counter/ {name=$2} /packets/ {for (i = 1; i <= NF; i++) if ($i == "packets") printf "%s=%s ", name, $(i+1)} END {print ""}'
}
