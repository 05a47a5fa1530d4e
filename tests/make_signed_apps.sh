#!/bin/sh
# Signed versions of the probe for the tests of a signed application, made with a certificate
# authority of the tests' own (trusted inside the build's Wine prefix by the tests themselves):
#   A-v1.exe, A-v2.exe          publisher A's versions 1.0.0.0 and 2.0.0.0
#   A-renewed-v2.exe            version 2 signed with A's renewed certificate: a new key from
#                               another authority, the same subject but for its locality and unit
#   A-elsewhere-v2.exe          version 2 signed by a company of A's name in another country
#   A-v1-far-header.exe         A-v1.exe with its PE header 4 KiB further on (a longer DOS stub)
#   A-v2-tampered.exe           A-v2.exe with one byte of its code changed
#   B-v2.exe                    version 2 signed by another publisher
#   impostor-v2.exe             version 2 signed with a self-signed certificate named like A's
#   unsigned-v2.exe             version 2, not signed
#   root-1.der, root-2.der      the two authorities
# and, where the layout application's files are given (tests/layout_app):
#   A-layout-v1.exe, A-layout-v2.exe   its executables of versions 1 and 2 signed by A
#   A-inventory-v2.dll, B-inventory-v2.dll   version 2's inventory signed by A and by B
# Usage: make_signed_apps.sh OUT_DIR PROBE_V1 PROBE_V2 OBJDUMP [LAYOUT_V1 LAYOUT_V2 INVENTORY_V2]
set -eu
out=$1 v1=$2 v2=$3 objdump=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

publisher_a="/CN=Quillmere Test Publisher/O=Quillmere Test Org"
cat >"$work/signer.ext" <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=codeSigning
EXT

authority() {  # NAME SUBJECT
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/$1.key" -out "$work/$1.pem" -days 30 -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl x509 -in "$work/$1.pem" -outform DER -out "$out/$1.der"
}
signer() {  # NAME SUBJECT AUTHORITY
  openssl req -newkey rsa:2048 -nodes -keyout "$work/$1.key" -out "$work/$1.csr" -subj "$2" 2>/dev/null
  openssl x509 -req -in "$work/$1.csr" -CA "$work/$3.pem" -CAkey "$work/$3.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 30 -extfile "$work/signer.ext" -out "$work/$1.pem" 2>/dev/null
  cat "$work/$1.pem" "$work/$3.pem" >"$work/$1.chain.pem"
}
sign() {  # SIGNER IN OUT
  rm -f "$3"
  osslsigncode sign -certs "$work/$1.chain.pem" -key "$work/$1.key" -h sha256 -in "$2" -out "$3" >/dev/null
}

authority root-1 "/CN=Updater Test Root 1"
authority root-2 "/CN=Updater Test Root 2"
signer a "$publisher_a/OU=Builds 2025" root-1
signer a-renewed "$publisher_a/OU=Builds 2026/L=Elsewhere" root-2
signer a-elsewhere "$publisher_a/C=FR" root-1
signer b "/CN=Another Test Publisher/O=Another Test Org" root-1
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/impostor.key" -out "$work/impostor.chain.pem" -days 30 \
  -subj "$publisher_a" -addext "extendedKeyUsage=codeSigning" 2>/dev/null

sign a "$v1" "$out/A-v1.exe"
sign a "$v2" "$out/A-v2.exe"
sign a-renewed "$v2" "$out/A-renewed-v2.exe"
sign a-elsewhere "$v2" "$out/A-elsewhere-v2.exe"
# 4 KiB more of DOS stub before the PE header: every file offset after it moves on by as much.
perl -e '
  local $/; open(my $in, "<:raw", $ARGV[0]) or die; my $b = <$in>;
  my $shift = 4096; my $pe = unpack("V", substr($b, 0x3c, 4));
  substr($b, $pe, 0) = "\0" x $shift; $pe += $shift; substr($b, 0x3c, 4) = pack("V", $pe);
  sub bump { my ($at) = @_; my $v = unpack("V", substr($b, $at, 4)); substr($b, $at, 4) = pack("V", $v + $shift) if $v; }
  bump($pe + 12);  # the symbol table
  my $optional = $pe + 24; bump($optional + 60);  # the size of the headers
  my $sections = $optional + unpack("v", substr($b, $pe + 20, 2));
  bump($sections + 40 * $_ + 20) for 0 .. unpack("v", substr($b, $pe + 6, 2)) - 1;  # each section in the file
  open(my $out, ">:raw", $ARGV[1]) or die; print $out $b;' "$v1" "$work/v1-far-header.exe"
sign a "$work/v1-far-header.exe" "$out/A-v1-far-header.exe"
if [ $# -ge 7 ]; then
  sign a "$5" "$out/A-layout-v1.exe"
  sign a "$6" "$out/A-layout-v2.exe"
  sign a "$7" "$out/A-inventory-v2.dll"
  sign b "$7" "$out/B-inventory-v2.dll"
fi
sign b "$v2" "$out/B-v2.exe"
sign impostor "$v2" "$out/impostor-v2.exe"
cp "$v2" "$out/unsigned-v2.exe"

# One byte in the middle of the code, which the signature's hash covers.
cp "$out/A-v2.exe" "$out/A-v2-tampered.exe"
text=$("$objdump" -h "$v2" | awk '$2 == ".text" {print $6, $3}')
offset=$(( 0x${text% *} + 0x${text#* } / 2 ))
byte=$(od -An -tu1 -j "$offset" -N1 "$out/A-v2.exe" | tr -d ' ')
printf "$(printf '\\%03o' $(( (byte + 1) % 256 )))" | dd of="$out/A-v2-tampered.exe" bs=1 seek="$offset" conv=notrunc 2>/dev/null
cmp -s "$out/A-v2.exe" "$out/A-v2-tampered.exe" && { echo "the tampered copy is unchanged" >&2; exit 1; }
exit 0
