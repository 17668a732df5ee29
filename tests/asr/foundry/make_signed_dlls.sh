#!/usr/bin/env bash
# Makes Windows DLLs (cross-built with mingw-w64) signed with osslsigncode by test certificates from openssl:
#   make_signed_dlls.sh <out dir> [<time-stamp URL>] [<extra bytes of data in the DLL>]
# Writes into <out dir>: root.pem (the trusted root), other-root.pem, plain.dll (unsigned), good.dll,
# tampered.dll, other-signer.dll, untrusted.dll, short-lived.dll (a certificate valid for one day) and, with a
# time-stamp URL, short-lived-ts.dll (the same, time-stamped).
set -euo pipefail
out=$1
tsa=${2:-}
extra=${3:-0}
mkdir -p "$out"
cd "$out"

cat > dll.c <<C
#include <windows.h>
__declspec(dllexport) int answer(void) { return 42; }
static const unsigned char padding[${extra} + 1] = {1};
__declspec(dllexport) int padding_byte(int i) { return padding[i]; }
BOOL WINAPI DllMain(HINSTANCE h, DWORD r, LPVOID p) { (void)h; (void)r; (void)p; return TRUE; }
C
x86_64-w64-mingw32-gcc -shared -O1 -s -o plain.dll dll.c

cat > ext.cnf <<'X'
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[codesign]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
X

root() {  # <name> <common name>
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 -subj "/CN=$2" \
    -extensions ca -config <(printf '[req]\ndistinguished_name=dn\n[dn]\n'; cat ext.cnf) 2>/dev/null
}
leaf() {  # <name> <common name> <issuer> <extensions> <days>
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2/O=$2" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.pem" -days "$5" \
    -extfile ext.cnf -extensions "$4" 2>/dev/null
}
root root "Quillmate Test Code Signing Root"
root other-root "Some Other Root"
leaf signer "Microsoft Corporation" root codesign 30
leaf other-signer "Contoso Test Signer" root codesign 30
leaf untrusted-signer "Microsoft Corporation" other-root codesign 30
leaf short-signer "Microsoft Corporation" root codesign 1
leaf tsa "Quillmate Test Time Stamps" root tsa 3650

# The time-stamp responder's configuration (used by the tests' loopback responder).
cat > tsa.cnf <<X
[tsa]
default_tsa = tsa_config
[tsa_config]
dir = $PWD
serial = \$dir/tsa-serial
crypto_device = builtin
signer_cert = \$dir/tsa.pem
certs = \$dir/root.pem
signer_key = \$dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
X
[ -f tsa-serial ] || echo 01 > tsa-serial

sign() {  # <cert> <out> [extra osslsigncode arguments]
  local cert=$1 dest=$2
  shift 2
  rm -f "$dest"
  osslsigncode sign -certs "$cert.pem" -key "$cert.key" -h sha256 -n "Test DLL" -in plain.dll -out "$dest" "$@" >/dev/null
}
sign signer good.dll
sign other-signer other-signer.dll
sign untrusted-signer untrusted.dll
sign short-signer short-lived.dll
if [ -n "$tsa" ]; then
  sign short-signer short-lived-ts.dll -ts "$tsa"
fi
# One byte of the code changed after signing.
cp good.dll tampered.dll
printf '\x90' | dd of=tampered.dll bs=1 seek=1100 conv=notrunc status=none

