# The VPN of an end-to-end run in the namespaces of netns.sh: the testbed
# gateway in the gateway namespace routing into the internet namespace, a
# client configuration prepared from an access profile signed with the
# development key, and vpn-service in the client namespace. For the demo and
# the end-to-end tests (source after netns.sh; bash, root). Never shipped.
#
# The service's owner is an unprivileged account (nobody): root reaches the
# control channel as an administrator, which may ask for status and
# disconnect but never connect.

VPN_GATEWAY_PORT=8443
VPN_ENROLL_PORT=8444
# The service enrols the device with an identity access token ("kiv:" and
# the token), as the desktop client's connect request carries it.
VPN_ACCOUNT=e2e
VPN_PASSWORD=kiv:e2e-test-access-token
VPN_OWNER_UID=65534
# Set before vpn_prepare: the identity issuer the access profile names, and
# more options of the gateway (e.g. its -identity-key).
VPN_IDENTITY_ISSUER=${VPN_IDENTITY_ISSUER:-https://id.veraro.invalid}
VPN_GATEWAY_OPTIONS=()

# vpn_prepare <source dir> <build dir> <run dir>: copies the programs the
# service side runs into <run dir>/bin (root's, not writable by others, so
# the control channel's caller accepts the service), starts the gateway and
# writes <run dir>/install/client.json. Sets VPN_* paths.
vpn_prepare() {
  local src=$1 build=$2
  VPN_RUN=$3
  VPN_BIN=$VPN_RUN/bin
  VPN_INSTALL=$VPN_RUN/install
  VPN_STATE=$VPN_RUN/state
  VPN_GATEWAY_DIR=$VPN_RUN/gateway
  VPN_CONTROL_TOOL=$build/apps/vpn-control/vpn-control
  VPN_SOURCE_ACCOUNTS=$src/testbed/netns/accounts.json
  chmod 0755 "$VPN_RUN"
  install -d -m 0755 "$VPN_BIN" "$VPN_INSTALL" "$VPN_GATEWAY_DIR"
  install -d -m 0700 "$VPN_STATE"
  install -m 0755 "$build/apps/vpn-service/vpn-service" "$build/testbed/testbed-control" \
    "$build/testbed/testbed-gateway" "$VPN_BIN/"
  VPN_SERVICE_LOG=$VPN_RUN/service.log
  : >"$VPN_SERVICE_LOG"

  vpn_start_gateway "${VPN_GATEWAY_OPTIONS[@]}"
  "$build/testbed/veraro-sign" access \
    -key "$src/testbed/keys/dev-access-signing-key.TEST-ONLY.pem" \
    -gateway "https://$NETNS_GATEWAY_V4:$VPN_GATEWAY_PORT" \
    -enrollment "https://$NETNS_GATEWAY_V4:$VPN_ENROLL_PORT" \
    -identity-issuer "$VPN_IDENTITY_ISSUER" \
    -ca "$VPN_GATEWAY_DIR/gateway-ca.pem" -out "$VPN_RUN/access-profile.json" >/dev/null
  "$VPN_CONTROL_TOOL" prepare-access "$VPN_RUN/access-profile.json" "$VPN_INSTALL/client.json" \
    >/dev/null
  VPN_OWNER=$(owner_control sid)
}

# vpn_start_gateway [extra options]: the testbed gateway in the gateway
# namespace; its authorities stay in <run dir>/gateway/ca across restarts.
vpn_start_gateway() {
  local log=$VPN_GATEWAY_DIR/gateway.log
  : >"$log"
  # Not through in_gateway: $! must be the gateway itself, for signals.
  ip netns exec "$NETNS_G" "$VPN_BIN/testbed-gateway" -accounts "$VPN_SOURCE_ACCOUNTS" \
    -out "$VPN_GATEWAY_DIR" -ca-dir "$VPN_GATEWAY_DIR/ca" -listen "$NETNS_GATEWAY_V4" \
    -gateway-port "$VPN_GATEWAY_PORT" -enroll-port "$VPN_ENROLL_PORT" \
    -tun "$NETNS_GATEWAY_TUN" -misbehave-file "$VPN_GATEWAY_DIR/misbehave" "$@" \
    >>"$log" 2>&1 &
  VPN_GATEWAY_PID=$!
  wait_started "$VPN_GATEWAY_PID" "$log" "the testbed gateway" grep -q '^testbed-gateway ready' "$log"
}

# wait_started <pid> <log> <name> <command...>: waits up to 10 s, while the
# process lives, until the command succeeds; else shows the log and fails.
wait_started() {
  local pid=$1 log=$2 name=$3 _
  shift 3
  for _ in $(seq 100); do
    "$@" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$name did not start:" >&2
  cat "$log" >&2
  return 1
}

# vpn_gateway_misbehave <words>: changes the running gateway's faults.
vpn_gateway_misbehave() {
  printf '%s\n' "$1" >"$VPN_GATEWAY_DIR/misbehave"
  kill -HUP "$VPN_GATEWAY_PID"
}

# vpn_gateway_drop_streams: ends every open stream at the gateway.
vpn_gateway_drop_streams() {
  kill -USR1 "$VPN_GATEWAY_PID"
}

# owner_control <testbed-control arguments>: as the owner, in the client
# namespace.
owner_control() {
  in_client setpriv --reuid="$VPN_OWNER_UID" --regid="$VPN_OWNER_UID" --clear-groups \
    "$VPN_BIN/testbed-control" "$@"
}

# vpn_start_service [VAR=value ...]: vpn-service in the client namespace
# (with the given environment), then waits until it answers.
vpn_start_service() {
  echo "--- service start $*" >>"$VPN_SERVICE_LOG"
  ip netns exec "$NETNS_C" env "$@" "$VPN_BIN/vpn-service" -config "$VPN_INSTALL/client.json" \
    -state "$VPN_STATE" -owner "$VPN_OWNER" >>"$VPN_SERVICE_LOG" 2>&1 &
  VPN_SERVICE_PID=$!
  wait_started "$VPN_SERVICE_PID" "$VPN_SERVICE_LOG" vpn-service owner_control status
}

# vpn_kill_service: SIGKILL, as a crash.
vpn_kill_service() {
  kill -KILL "$VPN_SERVICE_PID" 2>/dev/null || true
  wait "$VPN_SERVICE_PID" 2>/dev/null || true
  VPN_SERVICE_PID=
}

# vpn_stop_service: SIGTERM, the stop control; returns its exit status.
vpn_stop_service() {
  local rc=0
  kill -TERM "$VPN_SERVICE_PID" 2>/dev/null || true
  wait "$VPN_SERVICE_PID" || rc=$?
  VPN_SERVICE_PID=
  return "$rc"
}

# vpn_wait_service_exit <seconds>: waits for the service to end on its own;
# returns its exit status, or 124 when it still runs.
vpn_wait_service_exit() {
  local _ rc=0
  for _ in $(seq $(($1 * 10))); do
    if ! kill -0 "$VPN_SERVICE_PID" 2>/dev/null; then
      wait "$VPN_SERVICE_PID" || rc=$?
      VPN_SERVICE_PID=
      return "$rc"
    fi
    sleep 0.1
  done
  return 124
}

# json_field <json> <key>: the value of a top-level string, number or bool.
json_field() {
  "$PYTHON" -c 'import json, sys; v = json.loads(sys.argv[1]).get(sys.argv[2]); print(json.dumps(v) if isinstance(v, (bool, dict, list)) or v is None else v)' "$1" "$2"
}
