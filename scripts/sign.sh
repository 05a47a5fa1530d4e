#!/usr/bin/env bash
# Signs a program with Authenticode (osslsigncode) and verifies the signature; only a signed
# file that verifies is left at SIGNED_EXE (at PROGRAM itself, given alone: the form that
# updater_version_folder()'s UPDATER_SIGN_COMMAND takes, e.g. -DUPDATER_SIGN_COMMAND="bash;scripts/sign.sh").
# Usage: scripts/sign.sh [--password-stdin] UNSIGNED_EXE SIGNED_EXE
#        scripts/sign.sh [--password-stdin] PROGRAM
#
#   UPDATER_SIGN_PKCS12         the certificate with its private key, a PKCS#12 (.p12/.pfx) file
#   UPDATER_SIGN_PASSWORD       its password (or, with --password-stdin, standard input gives
#                               it): taken out of the environment at once, and handed to
#                               osslsigncode alone, on its standard input
#   UPDATER_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamp server, so that the signature
#                               stays valid after the certificate expires
#   UPDATER_SIGN_CAFILE         optional: the certificates to verify against (PEM); the
#                               system's own by default
set -euo pipefail
password=${UPDATER_SIGN_PASSWORD-}
unset UPDATER_SIGN_PASSWORD
if [ "${1:-}" = --password-stdin ]; then
  shift
  IFS= read -r password || true
fi
unsigned=$1 signed=${2:-$1}
: "${UPDATER_SIGN_PKCS12:?the PKCS#12 file to sign with}"

timestamp=()
[ -n "${UPDATER_SIGN_TIMESTAMP_URL:-}" ] && timestamp=(-ts "$UPDATER_SIGN_TIMESTAMP_URL")
ca=()
[ -n "${UPDATER_SIGN_CAFILE:-}" ] && ca=(-CAfile "$UPDATER_SIGN_CAFILE")

# Signed and verified beside the destination, and moved there only once it verifies.
pending=$(mktemp "$(dirname "$signed")/.signing.XXXXXX")
trap 'rm -f "$pending" "$pending.verify"' EXIT
rm -f "$pending"
printf '%s' "$password" |
  osslsigncode sign -pkcs12 "$UPDATER_SIGN_PKCS12" -readpass - -h sha256 -n "updater" "${timestamp[@]}" \
    -in "$unsigned" -out "$pending" >/dev/null
if ! osslsigncode verify "${ca[@]}" -in "$pending" >"$pending.verify" 2>&1; then
  cat "$pending.verify" >&2
  echo "The signature of $unsigned does not verify; nothing was written to $signed." >&2
  exit 1
fi
mv -f "$pending" "$signed"
echo "Signed and verified: $signed"
