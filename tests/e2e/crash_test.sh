#!/usr/bin/env bash
# Crash and restart: the service is ended right after its k-th journal write
# (the test-only hook of the debug build), for every k that a connect, a
# reconnect after a lost stream and a disconnect reach. After each crash the
# client namespace is either protected (nothing leaks) or untouched; the next
# start reports "blocked" with protected true; a disconnect then restores
# exactly the network of before the connect.
#
#   crash_test.sh <source dir> <build dir> <work dir>
# shellcheck source=e2e_lib.sh
source "$(dirname "$0")/e2e_lib.sh" "$1" "$2" "$3" k

without_adapter() { grep -v veraro0 <<<"$1"; }

# wait_or_died <states> <seconds>: 0 when one of the states is reported, 2
# when the service has ended, 1 at the time limit.
wait_or_died() {
  local _ reply
  for _ in $(seq $(($2 * 5))); do
    kill -0 "$VPN_SERVICE_PID" 2>/dev/null || return 2
    reply=$(owner_control status 2>/dev/null) || reply='{}'
    [[ ,$1, == *,$(state_of "$reply"),* ]] && return 0
    sleep 0.2
  done
  echo "  status: $reply" >&2
  return 1
}

# run_scenario: connect, reconnect after a lost stream, disconnect; stops at
# the crash. Sets `phase` to where it was; 0 when it ran through.
run_scenario() {
  phase=connect
  owner_control connect "$VPN_ACCOUNT" "$VPN_PASSWORD" >/dev/null 2>&1 || true
  wait_or_died connected 60 || return
  phase=reconnect
  vpn_gateway_drop_streams
  wait_or_died recovering,connecting 20 || return
  wait_or_died connected 60 || return
  phase=disconnect
  owner_control disconnect >/dev/null 2>&1 || true
  wait_or_died idle 60 || return
}

e2e_setup
vpn_start_service
before=$(netns_client_snapshot)
check "the service stops with exit code 0" vpn_stop_service

k=1
crashes=0
while ((k <= 200)); do
  started=$SECONDS
  vpn_start_service VERARO_TEST_EXIT_AFTER_JOURNAL_WRITE="$k"
  rc=0
  run_scenario || rc=$?
  if ((rc == 0)); then
    check "the scenario ran through without a crash at write $k" vpn_stop_service
    break
  fi
  if ((rc != 2)); then
    bad "write $k ($phase): the service neither reached the state nor ended"
    vpn_kill_service
    break
  fi
  exit_code=0
  vpn_wait_service_exit 5 || exit_code=$?
  if ((exit_code != 86)); then
    bad "write $k ($phase): the service ended with $exit_code, not at the hook"
    break
  fi
  crashes=$((crashes + 1))

  if protection_table_present; then
    no_leaks "crash after write $k ($phase)"
  else
    # Only before the protection first went up: nothing may have changed.
    now=$(netns_client_snapshot)
    if [[ $(without_adapter "$now") == "$(without_adapter "$before")" ]]; then
      ok "crash after write $k ($phase): unprotected, and nothing changed"
    else
      bad "crash after write $k ($phase): unprotected with changes in effect:"
      diff <(without_adapter "$before") <(without_adapter "$now") >&2 || true
    fi
  fi

  vpn_start_service
  check "write $k ($phase): the next start is blocked and protected" status_is blocked true
  no_leaks "write $k ($phase): after the restart"
  check "write $k ($phase): disconnect reaches idle" disconnect_and_wait
  check "write $k ($phase): the journal is gone" test ! -e "$VPN_STATE/network.json"
  same_as_snapshot "write $k ($phase): after the disconnect" "$before"
  check "write $k ($phase): the service stops with exit code 0" vpn_stop_service
  echo "     ($((SECONDS - started)) s)"
  k=$((k + 1))
done
check "crashes at every journal write of the scenario ($crashes)" test "$crashes" -ge 3
e2e_finish
