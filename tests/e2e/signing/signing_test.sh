#!/usr/bin/env bash
# An Authenticode-signed launcher: the signature goes into the PE's certificate table, after the
# sections, so the payload section that the launcher and the tool read is left as it was. Signs a packed
# launcher with osslsigncode and a certificate made here, verifies the signature, runs the signed
# launcher under Wine and reads it with list and verify.
#   signing_test.sh TOOL RUNNER.exe APP_DIR WORK_DIR [OSSLSIGNCODE]
set -euo pipefail
tool=$1 runner=$2 app=$3 work=$4 osslsigncode=${5:-osslsigncode}
fail() { echo "signing_test: $*" >&2; exit 1; }
source "$(dirname "$0")/../expect_status.sh"

rm -rf "$work"; mkdir -p "$work"
cd "$work"

# A self-signed code-signing certificate, good for the length of the test.
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj "/CN=Korval Test Signer" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" > openssl.log 2>&1 ||
  fail "openssl cannot make a certificate: $(cat openssl.log)"

"$tool" pack "$app" --entry hello.dll -o hello.exe --product "Signed Hello" --version 1.0 --level 3 --quiet
"$osslsigncode" sign -certs cert.pem -key key.pem -h sha256 -n "Signed Hello" -in hello.exe -out signed.exe \
  > sign.log 2>&1 || fail "signing failed: $(cat sign.log)"
"$osslsigncode" verify -CAfile cert.pem -in signed.exe > verify-signature.log 2>&1 ||
  fail "the signature does not verify: $(cat verify-signature.log)"
grep -q 'Signature verification: ok' verify-signature.log || fail "no verified signature: $(cat verify-signature.log)"

# The check is real, and it covers the payload: the payload is a section of the image, not bytes
# appended to it, so one changed byte in it breaks the signature.
cp signed.exe tampered.exe
/usr/bin/python3 - tampered.exe <<'PY'
import sys
import pefile
pe = pefile.PE(sys.argv[1], fast_load=True)
payload = next(s for s in pe.sections if s.Name.rstrip(b'\0') == b'.payload')
offset = payload.PointerToRawData + payload.Misc_VirtualSize // 2
pe.close()
with open(sys.argv[1], 'r+b') as f:
    f.seek(offset)
    byte = f.read(1)
    f.seek(offset)
    f.write(bytes([byte[0] ^ 0xFF]))
PY
if "$osslsigncode" verify -CAfile cert.pem -in tampered.exe > tampered.log 2>&1; then
  fail "a tampered launcher still verifies"
fi

# The tool reads the signed launcher exactly as the unsigned one.
"$tool" verify signed.exe > verify.out || fail "verify refused the signed launcher: $(cat verify.out)"
"$tool" list hello.exe > unsigned.list
"$tool" list signed.exe > signed.list
cmp -s unsigned.list signed.list || fail "list differs after signing: $(diff unsigned.list signed.list)"

expect_status "$runner" 3221225477 signed.exe "signed arg" --exit 0xC0000005
grep -q '<signed arg>' run.out || fail "the signed launcher did not run its application: $(cat run.out run.err)"
echo "signing_test: signed, verified, refused when tampered, listed, verified by the tool and ran under Wine"
