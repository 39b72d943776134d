#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# with_test_ca.sh [--private-dir DIR] CMD [ARGS...]
#   Creates a throw-away test CA, a server certificate for 127.0.0.1/localhost
#   signed by it and a self-signed ("untrusted") one, exports FTPD_TEST_CA_DIR and
#   runs CMD in a private mount namespace whose system CA bundle also holds the
#   test CA. libcurl then trusts the test servers, and nothing outside CMD does.
#   Without permission for that namespace CMD runs without the CA (trusted-TLS
#   tests skip). Exits with CMD's status; the certificates are removed afterwards.
#   --private-dir DIR: CMD also sees an empty tmpfs of its own at DIR (made if
#   missing), e.g. the plug-in's fixed log directory, so that suites run side by
#   side without their log lines mixing.
# with_test_ca.sh --make-certs DIR [IP]
#   Only writes the certificates into DIR (the test-server library and the
#   benchmarks use this too), the server's valid for IP as well when given:
#   ca.pem ca-key.pem server-cert.pem server-key.pem server-combined.pem
#   untrusted-cert.pem untrusted-key.pem untrusted-combined.pem
set -eu

BUNDLE=/etc/ssl/certs/ca-certificates.crt
# P-256 keys take milliseconds where RSA ones take about half a second each
NEWKEY="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1"

make_certs() {
  d=$1
  extra_ip=${2:+,IP:$2}
  openssl req -x509 $NEWKEY -nodes -days 30 -subj "/CN=FTP test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$d/ca-key.pem" -out "$d/ca.pem"
  openssl req $NEWKEY -nodes -subj "/CN=127.0.0.1" \
    -keyout "$d/server-key.pem" -out "$d/server.csr"
  printf '%s\n' "basicConstraints=CA:FALSE" "extendedKeyUsage=serverAuth" \
    "subjectAltName=IP:127.0.0.1,DNS:localhost$extra_ip" > "$d/server.ext"
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca-key.pem" \
    -CAcreateserial -days 30 -extfile "$d/server.ext" -out "$d/server-cert.pem"
  openssl req -x509 $NEWKEY -nodes -days 30 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$d/untrusted-key.pem" -out "$d/untrusted-cert.pem"
  cat "$d/server-cert.pem" "$d/server-key.pem" > "$d/server-combined.pem"
  cat "$d/untrusted-cert.pem" "$d/untrusted-key.pem" > "$d/untrusted-combined.pem"
  rm -f "$d/server.csr" "$d/server.ext" "$d/ca.srl"
}

quiet_make_certs() {
  if ! make_certs "$1" "${2-}" > "$1/openssl.log" 2>&1; then
    cat "$1/openssl.log" >&2
    echo "with_test_ca.sh: creating the test certificates failed (is openssl installed?)" >&2
    return 1
  fi
  rm -f "$1/openssl.log"
}

if [ "${1-}" = "--make-certs" ]; then
  [ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: $0 --make-certs DIR [IP]" >&2; exit 2; }
  quiet_make_certs "$2" "${3-}"
  exit 0
fi
private=
if [ "${1-}" = "--private-dir" ]; then
  [ $# -ge 3 ] || { echo "usage: $0 --private-dir DIR CMD [ARGS...]" >&2; exit 2; }
  private=$2
  shift 2
  mkdir -p "$private"
fi
[ $# -gt 0 ] || { echo "usage: $0 [--private-dir DIR] CMD [ARGS...] | $0 --make-certs DIR [IP]" >&2; exit 2; }

T=$(mktemp -d "${TMPDIR:-/tmp}/test-ca.XXXXXX")
trap 'rm -rf "$T"' EXIT
# the EXIT trap only runs when the shell exits normally
trap 'exit 130' INT
trap 'exit 143' TERM
quiet_make_certs "$T"
export FTPD_TEST_CA_DIR="$T"

status=0
if [ ! -f "$BUNDLE" ]; then
  echo "with_test_ca.sh: $BUNDLE is missing; the ca-certificates package is needed." \
    "Running without the test CA: trusted-TLS tests will skip." >&2
  "$@" || status=$?
  exit $status
fi

cat "$BUNDLE" "$T/ca.pem" > "$T/bundle.pem"
# Try the bind mount once in a throw-away namespace so that a refusal is told
# apart from a failure of CMD itself.
if unshare -m --propagation private mount --bind "$T/bundle.pem" "$BUNDLE" \
    > "$T/unshare.log" 2>&1; then
  unshare -m --propagation private sh -c \
    'mount --bind "$1" "$2" && { [ -z "$3" ] || mount -t tmpfs tmpfs "$3"; } && shift 3 && exec "$@"' \
    with_test_ca.sh "$T/bundle.pem" "$BUNDLE" "$private" "$@" || status=$?
else
  echo "with_test_ca.sh: cannot bind-mount a CA bundle in a private mount namespace" \
    "($(tr '\n' ' ' < "$T/unshare.log")). Needs root and 'unshare -m'." \
    "Running without the test CA: trusted-TLS tests will skip." >&2
  "$@" || status=$?
fi
exit $status
