#!/usr/bin/env bash
# testbed-signin against the testbed-identity program over loopback TLS, as
# a person would try it from a shell: a signed access profile and a
# configuration that name the issuer, then one sign-in per case.
# usage: signin_program_test.sh <source dir> <work dir> <testbed-identity> <testbed-signin> <veraro-sign>
# A testbed-signin.exe runs under Wine (scripts/wine-run, in $WINEPREFIX when
# set): the Windows build signing in at the Linux issuer.
set -euo pipefail
source_dir=$1 work=$2 issuer_program=$3 signin_program=$4 sign=$5

# signin <arguments...>: one sign-in; its output without the CR of Windows
# line ends.
signin() {
  local rc=0
  if [[ $signin_program == *.exe ]]; then
    "$source_dir/scripts/wine-run" "$signin_program" "$@" >"$work/signin.out" || rc=$?
  else
    "$signin_program" "$@" >"$work/signin.out" || rc=$?
  fi
  tr -d '\r' <"$work/signin.out"
  return "$rc"
}

rm -rf "$work"
mkdir -p "$work"
issuer_pid=""
cleanup() {
  if [[ -n $issuer_pid ]]; then
    kill "$issuer_pid" 2>/dev/null || true
    wait "$issuer_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

"$issuer_program" -accounts "$source_dir/testbed/identity/accounts.example.json" -out "$work/id" \
  >"$work/issuer.out" 2>"$work/issuer.err" &
issuer_pid=$!
for _ in $(seq 100); do
  grep -q '^testbed-identity ready' "$work/issuer.out" 2>/dev/null && break
  kill -0 "$issuer_pid" 2>/dev/null || { cat "$work/issuer.err" >&2; exit 1; }
  sleep 0.1
done
issuer=$(sed -n 's/^testbed-identity ready issuer=//p' "$work/issuer.out")
[[ -n $issuer ]] || { echo "the issuer did not start" >&2; exit 1; }

# The configuration: its access profile names the issuer (the gateway's CA
# stands in with the issuer's; the gateway is not used here).
"$sign" access -key "$source_dir/testbed/keys/dev-access-signing-key.TEST-ONLY.pem" \
  -gateway https://127.0.0.1:9 -enrollment https://127.0.0.1:9 -identity-issuer "$issuer" \
  -ca "$work/id/identity-ca.pem" -out "$work/access.json" >/dev/null
cp "$work/id/identity-ca.pem" "$work/ca.pem"
cat >"$work/conf.json" <<JSON
{"access_file":"access.json","identity_issuer":"$issuer","driver_backend":"wintun",
 "endpoint":"https://127.0.0.1:9","ca_file":"ca.pem","cert_file":"","key_file":"",
 "product":"vpn","release_public_key":"","installed_version":"1.0.0","installed_sequence":1,
 "publisher_sha256":"","msi_product_code":"","proxy_ipv6":false,
 "enrollment_endpoint":"https://127.0.0.1:9","connection_mode":"vpn"}
JSON

failures=0
# usage: expect <exit code> <exact output line> <password> <signin arguments...>
expect() {
  local want_rc=$1 want=$2 password=$3 got rc=0
  shift 3
  got=$(printf '%s\n' "$password" | signin -config "$work/conf.json" -ca "$work/id/identity-ca.pem" "$@" 2>"$work/signin.err") || rc=$?
  cat "$work/signin.err" >>"$work/all.err"
  if [[ $rc != "$want_rc" || $got != "$want" ]]; then
    echo "FAIL: testbed-signin $* -> exit $rc, '$got' (want exit $want_rc, '$want')" >&2
    cat "$work/signin.err" >&2
    failures=$((failures + 1))
  else
    echo "ok: $* -> $got"
  fi
}

expect 0 '{"account":"alice","email":"alice@example.test"}' alice-identity-password -account alice@example.test
expect 1 '{"error":"kiv_identity_password_failed"}' wrong-password -account alice@example.test
expect 1 '{"error":"kiv_identity_password_failed"}' short -account alice@example.test
expect 1 '{"error":"kiv_identity_verification_code_required"}' mfa-identity-password -account mfa@example.test
expect 0 '{"account":"mfa","email":"mfa@example.test"}' mfa-identity-password -account mfa@example.test -code 246810
expect 1 '{"error":"kiv_identity_initial_password_required"}' fresh-identity-password -account fresh@example.test
expect 1 '{"error":"request_denied"}' blocked-identity-password -account blocked@example.test
# Without -ca the issuer's certificate is not trusted.
rc=0
got=$(printf 'alice-identity-password\n' | signin -config "$work/conf.json" -account alice@example.test 2>/dev/null) || rc=$?
if [[ $rc != 1 || $got != '{"error":"kiv_identity_login_failed"}' ]]; then
  echo "FAIL: an untrusted issuer -> exit $rc, '$got'" >&2
  failures=$((failures + 1))
fi
# A configuration that does not load keeps its own error.
echo '{}' >"$work/bad.json"
rc=0
got=$(printf 'alice-identity-password\n' | signin -config "$work/bad.json" -account alice@example.test 2>/dev/null) || rc=$?
if [[ $rc != 1 || $got != '{"error":"invalid_configuration"}' ]]; then
  echo "FAIL: a bad configuration -> exit $rc, '$got'" >&2
  failures=$((failures + 1))
fi
# The password and the token never reach the output.
if grep -q 'identity-password\|kiv:\|eyJ' "$work/all.err"; then
  echo "FAIL: a secret in testbed-signin's messages" >&2
  failures=$((failures + 1))
fi
echo "$((9 - failures)) passed, $failures failed"
((failures == 0))
