#!/usr/bin/env bash
# Leak matrix: in every state in which the client namespace is protected,
# probes of IPv4 and IPv6 x TCP, UDP, ICMP and DNS sent by a path outside the
# tunnel (bound to the client's own link, and by the routes) never reach the
# internet namespace, whose counters see every one of them in the control
# runs without a protection.
#
#   leak_test.sh <source dir> <build dir> <work dir>
# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh" "$1" "$2" "$3" l

e2e_setup
all_probes_arrive "control run, no service"
vpn_start_service
all_probes_arrive "control run, service idle"

check "connect reaches connected" connect_and_wait
no_leaks "connected"

# Connecting again after a lost stream: the transaction of the first attempt
# keeps the machine blocked while the (slow) gateway answers.
vpn_gateway_misbehave "slow=/v1/config:6000"
vpn_gateway_drop_streams
check "a lost stream makes the session connect again" reaches connecting 20
no_leaks "connecting (slow gateway)"
vpn_gateway_misbehave ""
check "the session connects again" connect_wait_only
check "two attempts so far" test "$(json_field "$(owner_control status)" attempts)" = 2

# The gateway unreachable: attempts fail and the session waits.
in_gateway nft -f - <<EOF
table inet cut {
  chain in {
    type filter hook input priority -10; policy accept;
    tcp dport { $VPN_GATEWAY_PORT, $VPN_ENROLL_PORT } reject with tcp reset
  }
}
EOF
vpn_gateway_drop_streams
check "an unreachable gateway makes the session recover" reaches recovering 20
no_leaks "recovering (gateway unreachable)"
in_gateway nft delete table inet cut
check "the session connects once the gateway is back" connect_wait_only

# A definitive failure: the gateway refuses the IP stream.
vpn_gateway_misbehave "ip-403"
vpn_gateway_drop_streams
check "a refused stream blocks the session" reaches blocked 30
check "blocked and protected" status_is blocked true
no_leaks "blocked after a definitive failure"
vpn_gateway_misbehave ""

# Disconnecting: probes for as long as the service says so. While the table
# still stands nothing may pass; once it is gone networking is restored by
# design. (Nothing of a disconnect waits for the gateway, so the phase is
# short and may end before the first probe.)
owner_control disconnect >/dev/null
rounds=0
protected_rounds=0
while [[ $(state_of "$(owner_control status)") == disconnecting ]] && ((rounds < 50)); do
  rounds=$((rounds + 1))
  netns_leak_counts >/dev/null
  if protection_table_present; then
    probes_sent
    if protection_table_present; then
      protected_rounds=$((protected_rounds + 1))
      counts=$(netns_leak_counts)
      [[ $counts =~ =[1-9] ]] && bad "disconnecting (protected): probes leaked: $counts"
    fi
  fi
done
ok "disconnecting: $rounds round(s) of probes, $protected_rounds while the table stood, none leaked then"
check "the disconnect ends idle" reaches idle 30
all_probes_arrive "control run, disconnected"

# A crash: the table outlives the process, and the next start keeps it.
check "connect reaches connected" connect_and_wait
vpn_kill_service
no_leaks "after SIGKILL of the service"
vpn_start_service
check "the restarted service is blocked and protected" status_is blocked true
no_leaks "after the restart"
check "disconnect reaches idle" disconnect_and_wait
all_probes_arrive "control run, after the disconnect"

check "the service stops with exit code 0" vpn_stop_service
e2e_finish
