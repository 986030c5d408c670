#!/usr/bin/env bash
# End to end: what a user's machine does to a connected service by accident.
# A program sends a UDP datagram larger than the tunnel MTU and a ping too
# large for it (the kernel fragments both): the fragments are dropped and the
# session stays connected, with nothing leaking. Then the link the gateway's
# host route uses is unplugged (deleted) and another one appears: a
# disconnect still restores the network and releases the protection.
#
#   hazards_test.sh <source dir> <build dir> <work dir>
# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh" "$1" "$2" "$3" h

e2e_setup
vpn_start_service
resolv_before=$(in_client cat /etc/resolv.conf)
check "connect reaches connected" connect_and_wait

as_owner() { in_client setpriv --reuid="$VPN_OWNER_UID" --regid="$VPN_OWNER_UID" --clear-groups "$@"; }
for address in "$NETNS_INTERNET_V4" "$NETNS_INTERNET_V6"; do
  check "an ordinary program sends a 3000-byte UDP datagram to $address" \
    as_owner "$PYTHON" -c 'import socket, sys
a = sys.argv[1]
s = socket.socket(socket.AF_INET6 if ":" in a else socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(bytes(3000), (a, 7009))' "$address"
  check "a 2000-byte ping to $address gets no answer" \
    bash -c '! ip netns exec "$0" "$1" "$2" ping "$3" --count 1 --size 2000 >/dev/null' \
    "$NETNS_C" "$PYTHON" "$PROBE" "$address"
done
check "still connected and protected" status_is connected true
for address in "$NETNS_INTERNET_V4" "$NETNS_INTERNET_V6"; do
  check "ping $address through the tunnel still answers" \
    in_client "$PYTHON" "$PROBE" ping "$address" --count 3
done
no_leaks "after the oversized packets"

# The physical link goes away and another one comes.
in_client ip link del "$NETNS_CLIENT_LINK"
in_client ip link add vc9 type veth peer name vc8
in_client ip link set vc9 up
check "disconnect with the gateway's link unplugged reaches idle" disconnect_and_wait
check "idle and unprotected" status_is idle false
check "the table inet veraro is gone" bash -c '! ip netns exec "$0" nft list table inet veraro >/dev/null 2>&1' "$NETNS_C"
check "the journal is gone" test ! -e "$VPN_STATE/network.json"
check "no address or route of the tunnel is left" \
  test -z "$( (in_client ip addr show dev veraro0 scope global; in_client ip route show dev veraro0; in_client ip -6 route show dev veraro0 | grep -v -e "^fe80::" -e "^multicast ") 2>/dev/null)"
check "the resolver file is as before the connect" test "$(in_client cat /etc/resolv.conf)" = "$resolv_before"

check "the service stops with exit code 0" vpn_stop_service
e2e_finish
