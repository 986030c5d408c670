# Shared by the end-to-end tests (source it): skips without root or tools,
# builds the namespaces and the VPN of testbed/netns for this test alone,
# removes them on every way out, and offers the checks the tests share.
#
#   source e2e_lib.sh <source dir> <build dir> <work dir> <namespace tag>
set -euo pipefail

E2E_SRC=$1
E2E_BUILD=$2
E2E_WORK=$3
E2E_TAG=$4

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: needs root (network namespaces)"
  exit 77
fi
for tool in python3 nft curl setpriv; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: needs $tool (scripts/bootstrap installs it)"
    exit 77
  fi
done

# shellcheck source=../../testbed/netns/netns.sh
source "$E2E_SRC/testbed/netns/netns.sh"
# shellcheck source=../../testbed/netns/vpn.sh
source "$E2E_SRC/testbed/netns/vpn.sh"

PROBE=$E2E_SRC/testbed/netns/probe.py
failures=0

e2e_cleanup() {
  local rc=$?
  if [[ -n ${VPN_SERVICE_PID:-} ]]; then
    kill -KILL "$VPN_SERVICE_PID" 2>/dev/null || true
  fi
  if ((rc != 0 || failures != 0)) && [[ -n ${VPN_RUN:-} ]]; then
    echo "--- service log" >&2
    tail -n 60 "$VPN_SERVICE_LOG" >&2 || true
    echo "--- gateway log" >&2
    tail -n 30 "$VPN_GATEWAY_DIR/gateway.log" >&2 || true
  fi
  netns_destroy
  if [[ -n ${E2E_RUN:-} ]]; then
    rm -rf "$E2E_RUN"
  fi
  exit "$rc"
}
trap e2e_cleanup EXIT
trap 'exit 130' INT TERM

ok() { echo "ok   $*"; }
bad() {
  echo "FAIL $*" >&2
  failures=$((failures + 1))
}
check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}

# e2e_setup [command...]: namespaces, gateway, configuration, leak counters;
# the service is not started. The command runs once the namespaces exist,
# before the gateway starts.
e2e_setup() {
  mkdir -p "$E2E_WORK"
  # The installation directory must pass the service's trust check, which
  # refuses anything under a directory others may write to (/tmp).
  E2E_RUN=$(mktemp -d /run/veraro-e2e.XXXXXX)
  netns_create "ve$E2E_TAG$$"
  netns_leak_counters_install
  if (($#)); then
    "$@"
  fi
  vpn_prepare "$E2E_SRC" "$E2E_BUILD" "$E2E_RUN"
}

# state_of <reply>: the reply's state word.
state_of() { json_field "$1" state; }

# status_is <state> [protected]: the service reports that state (and that
# protection value).
status_is() {
  local reply
  reply=$(owner_control status) || return 1
  [[ $(state_of "$reply") == "$1" ]] || { echo "  status: $reply" >&2; return 1; }
  if (($# > 1)) && [[ $(json_field "$reply" protected) != "$2" ]]; then
    echo "  status: $reply" >&2
    return 1
  fi
}

# wait_state <states> <seconds>: polls until one of the comma-separated
# states; prints the reply.
wait_state() {
  owner_control wait "$1" "$2"
}

# probes_sent: every kind of probe, once bound to the client's own link (the
# path outside the tunnel) and once by the routes.
probes_sent() {
  in_client "$PYTHON" "$PROBE" leak "$NETNS_INTERNET_V4" "$NETNS_INTERNET_V6" \
    --device "$NETNS_CLIENT_LINK" --device - >/dev/null
}

# no_leaks <label>: the internet namespace counts none of the probes.
no_leaks() {
  netns_leak_counts >/dev/null
  probes_sent
  local counts
  counts=$(netns_leak_counts)
  if [[ $counts =~ =[1-9] ]]; then
    bad "$1: probes leaked outside the tunnel: $counts"
  else
    ok "$1: no probe leaked ($counts)"
  fi
}

# all_probes_arrive <label>: the control run; every counter moves.
all_probes_arrive() {
  netns_leak_counts >/dev/null
  probes_sent
  local counts
  counts=$(netns_leak_counts)
  if [[ $counts =~ =0( |$) ]]; then
    bad "$1: not every probe arrived: $counts"
  else
    ok "$1: every probe arrived ($counts)"
  fi
}

protection_table_present() { in_client nft list table inet veraro >/dev/null 2>&1; }

# same_as_snapshot <label> <snapshot>: the client namespace's network equals it.
same_as_snapshot() {
  local now
  now=$(netns_client_snapshot)
  if [[ $now == "$2" ]]; then
    ok "$1: links, addresses, routes, DNS and firewall as before the connect"
  else
    bad "$1: the client namespace differs from before the connect:"
    diff <(echo "$2") <(echo "$now") >&2 || true
  fi
}

# connect_and_wait: a connect as the owner, then "connected" within 60 s.
connect_and_wait() {
  owner_control connect "$VPN_ACCOUNT" "$VPN_PASSWORD" >/dev/null
  local reply
  reply=$(wait_state connected,blocked 60) || true
  [[ $(state_of "${reply:-{\}}") == connected ]] || { echo "  status: $reply" >&2; return 1; }
}

# reaches <states> <seconds>: wait_state, quietly.
reaches() {
  wait_state "$1" "$2" >/dev/null
}

# connect_wait_only: "connected" again within 60 s, without a request.
connect_wait_only() {
  wait_state connected 60 >/dev/null
}

# disconnect_and_wait: a disconnect, then "idle" within 60 s.
disconnect_and_wait() {
  owner_control disconnect >/dev/null
  wait_state idle 60 >/dev/null
}

e2e_finish() {
  if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

# The desktop window tests' part: the identity issuer, the display and the
# window's frame texts.

# identity_start (an e2e_setup command): the testbed identity issuer in the
# gateway namespace, with one account, e2e@example.com with
# $IDENTITY_PASSWORD, whose subject is the gateway account and which, when
# IDENTITY_CODE is set, asks for that verification code; the gateway takes
# its access tokens.
identity_start() {
  IDENTITY_DIR=$E2E_RUN/identity
  install -d -m 0755 "$IDENTITY_DIR"
  local code=
  if [[ -n ${IDENTITY_CODE:-} ]]; then
    code=", \"verification_code\": \"$IDENTITY_CODE\""
  fi
  cat >"$IDENTITY_DIR/accounts.json" <<JSON
{"accounts": {"e2e@example.com": {"password": "$IDENTITY_PASSWORD", "subject": "$VPN_ACCOUNT"$code}}}
JSON
  ip netns exec "$NETNS_G" "$IDENTITY_PROGRAM" -accounts "$IDENTITY_DIR/accounts.json" \
    -out "$IDENTITY_DIR" -listen "$NETNS_GATEWAY_V4" >"$IDENTITY_DIR/issuer.out" \
    2>"$IDENTITY_DIR/issuer.log" &
  IDENTITY_PID=$!
  wait_started "$IDENTITY_PID" "$IDENTITY_DIR/issuer.log" "the identity issuer" \
    grep -q '^testbed-identity ready' "$IDENTITY_DIR/issuer.out"
  VPN_IDENTITY_ISSUER=$(sed -n 's/^testbed-identity ready issuer=//p' "$IDENTITY_DIR/issuer.out")
  VPN_GATEWAY_OPTIONS=(-identity-key "$IDENTITY_DIR/identity-key.pem"
    -identity-issuer "$VPN_IDENTITY_ISSUER")
}

# display_start <first number> <screen>: Xvfb in the client namespace on a
# display numbered from <first number> by this run (XVFB_PID), with one
# screen of that size (WxHxD); exports DISPLAY.
display_start() {
  DISPLAY_NUMBER=$(($1 + $$ % 400))
  ip netns exec "$NETNS_C" Xvfb ":$DISPLAY_NUMBER" -screen 0 "$2" -nolisten tcp \
    >"$E2E_RUN/xvfb.log" 2>&1 &
  XVFB_PID=$!
  export DISPLAY=:$DISPLAY_NUMBER
  wait_started "$XVFB_PID" "$E2E_RUN/xvfb.log" Xvfb in_display xdotool getmouselocation
}
in_display() { ip netns exec "$NETNS_C" env DISPLAY="$DISPLAY" "$@"; }

# shown <text> <seconds>: the last frame in $TEXTS drew the text within the
# time; otherwise the screen is kept as not-shown.png in the work directory.
shown() {
  local _
  for _ in $(seq $(($2 * 10))); do
    if [[ -f $TEXTS ]] && tail -n 1 "$TEXTS" | grep -qF "|$1|"; then
      return 0
    fi
    sleep 0.1
  done
  echo "  last frame: $(tail -n 1 "$TEXTS" 2>/dev/null)" >&2
  in_display import -window root "$E2E_WORK/not-shown.png" 2>/dev/null || true
  return 1
}
# click <x> <y>: a click at the coordinates of the window $WINDOW.
click() {
  in_display xdotool mousemove --window "$WINDOW" "$1" "$2" click 1
}
type_text() {
  in_display xdotool type --delay 20 "$1"
}
