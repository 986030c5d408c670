#!/usr/bin/env bash
# End to end: vpn-service in a client namespace connects through the testbed
# gateway; traffic to the internet namespace flows through the tunnel;
# a disconnect restores the client namespace's network exactly.
#
#   connect_test.sh <source dir> <build dir> <work dir>
# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh" "$1" "$2" "$3" c

e2e_setup
vpn_start_service
check "a new service is idle and unprotected" status_is idle false
before=$(netns_client_snapshot)

check "connect reaches connected" connect_and_wait
reply=$(owner_control status)
echo "  $reply"
"$PYTHON" - "$reply" <<'EOF' && ok "the reply is filled: attempts 1, protected, view with times, region and usage" || bad "the connected reply: $reply"
import json, sys
r = json.loads(sys.argv[1])
v = r.get("view") or {}
usage = v.get("usage") or []
assert r["attempts"] == 1 and r["protected"] is True and r["account"] == "e2e", r
assert v.get("connected_at") and v.get("updated_at"), v
assert v.get("region") == "testbed-netns", v
assert len(usage) == 1 and usage[0]["mode"] == "ip" and usage[0].get("id", "") == "", usage
EOF
check "an administrator's status has no account or view" \
  bash -c '! ip netns exec "$0" "$1" status | grep -q -e "\"account\"" -e "\"view\""' \
  "$NETNS_C" "$VPN_CONTROL_TOOL"

tun_packets() { in_gateway cat "/sys/class/net/$NETNS_GATEWAY_TUN/statistics/$1_packets"; }
tx_before=$(tun_packets tx)
for address in "$NETNS_INTERNET_V4" "$NETNS_INTERNET_V6"; do
  check "ping $address through the tunnel" in_client "$PYTHON" "$PROBE" ping "$address" --count 1
done
mkdir -p "$E2E_RUN/www"
echo "through the tunnel" >"$E2E_RUN/www/hello.txt"
ip netns exec "$NETNS_I" "$PYTHON" -m http.server 8080 --bind :: --directory "$E2E_RUN/www" \
  >"$E2E_RUN/http.log" 2>&1 &
for _ in $(seq 50); do
  in_client curl -s -o /dev/null --max-time 1 "http://$NETNS_INTERNET_V4:8080/hello.txt" && break
  sleep 0.1
done
check "HTTP over IPv4 through the tunnel" \
  test "$(in_client curl -sS --max-time 5 "http://$NETNS_INTERNET_V4:8080/hello.txt")" = "through the tunnel"
check "HTTP over IPv6 through the tunnel" \
  test "$(in_client curl -sS --max-time 5 "http://[$NETNS_INTERNET_V6]:8080/hello.txt")" = "through the tunnel"
check "the server saw only the tunnel's addresses" \
  bash -c '! grep -v -E "^(::ffff:10\.8\.0\.2|fd00:8::2) " "$0" | grep -q "GET"' "$E2E_RUN/http.log"
check "the gateway's TUN carried the client's packets" test "$(tun_packets tx)" -gt "$tx_before"
no_leaks "connected"

check "disconnect reaches idle" disconnect_and_wait
check "idle and unprotected after the disconnect" status_is idle false
check "the table inet veraro is gone" bash -c '! ip netns exec "$0" nft list table inet veraro >/dev/null 2>&1' "$NETNS_C"
check "the journal is gone" test ! -e "$VPN_STATE/network.json"
same_as_snapshot "after the disconnect" "$before"
all_probes_arrive "after the disconnect"

# A stop while connected retains the protection and the journal: the next
# start is "blocked" and protected until a disconnect.
check "connect again reaches connected" connect_and_wait
check "a stop while connected exits with code 0" vpn_stop_service
check "the journal stays after the stop" test -s "$VPN_STATE/network.json"
check "the table inet veraro stays after the stop" protection_table_present
no_leaks "stopped while connected"
table_after_stop=$(in_client nft list table inet veraro)

# A reboot now: nothing of nftables is left, and the boot unit of
# package/linux/ runs as systemd would (its conditions, then its command,
# with the unit's state directory standing for this run's) before the
# service starts: exactly the table the service left.
boot_unit=$E2E_SRC/package/linux/veraro-protection.service
run_boot_unit() {
  local line path
  while IFS= read -r line; do
    path=${line#ConditionPathExists=}
    [[ -e ${path/#\/var\/lib\/veraro\/state/$VPN_STATE} ]] || return 3
  done < <(grep '^ConditionPathExists=' "$boot_unit")
  line=$(sed -n 's/^ExecStart=//p' "$boot_unit")
  # shellcheck disable=SC2086
  in_client ${line//\/var\/lib\/veraro\/state/$VPN_STATE}
}
in_client nft delete table inet veraro
check "the boot unit loads the kept table" run_boot_unit
check "the boot table is exactly the table the service left" \
  test "$(in_client nft list table inet veraro)" = "$table_after_stop"
no_leaks "after the reboot, before the service"

vpn_start_service
check "the next start is blocked and protected" status_is blocked true
no_leaks "after the restart"
check "disconnect reaches idle" disconnect_and_wait
check "the boot table is gone with the journal" test ! -e "$VPN_STATE/protection.nft"
boot_unit_skipped() {
  local rc=0
  run_boot_unit || rc=$?
  ((rc == 3))
}
check "the boot unit does nothing without a journal" boot_unit_skipped
same_as_snapshot "after the disconnect that followed the stop" "$before"

check "the service stops with exit code 0" vpn_stop_service
e2e_finish
