#!/usr/bin/env bash
# Signs updater.exe with Authenticode (osslsigncode) and verifies the signature.
# Usage: scripts/sign.sh UNSIGNED_EXE SIGNED_EXE
#
#   UPDATER_SIGN_PKCS12         the certificate with its private key, a PKCS#12 (.p12/.pfx) file
#   UPDATER_SIGN_PASSWORD       its password (handed to osslsigncode on its standard input,
#                               never on a command line)
#   UPDATER_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamp server, so that the signature
#                               stays valid after the certificate expires
#   UPDATER_SIGN_CAFILE         optional: the certificates to verify against (PEM); the
#                               system's own by default
set -euo pipefail
unsigned=$1 signed=$2
: "${UPDATER_SIGN_PKCS12:?the PKCS#12 file to sign with}"

timestamp=()
[ -n "${UPDATER_SIGN_TIMESTAMP_URL:-}" ] && timestamp=(-ts "$UPDATER_SIGN_TIMESTAMP_URL")
rm -f "$signed"
printf '%s' "${UPDATER_SIGN_PASSWORD:-}" |
  osslsigncode sign -pkcs12 "$UPDATER_SIGN_PKCS12" -readpass - -h sha256 -n "updater" "${timestamp[@]}" \
    -in "$unsigned" -out "$signed" >/dev/null

ca=()
[ -n "${UPDATER_SIGN_CAFILE:-}" ] && ca=(-CAfile "$UPDATER_SIGN_CAFILE")
if ! osslsigncode verify "${ca[@]}" -in "$signed" >"$signed.verify" 2>&1; then
  cat "$signed.verify" >&2
  rm -f "$signed.verify"
  echo "The signature of $signed does not verify." >&2
  exit 1
fi
rm -f "$signed.verify"
echo "Signed and verified: $signed"
