#!/bin/sh
# The signed files of the Authenticode contract, made at build time:
#   signing_fixtures.sh <folder> <subject> <extension, with its dot>
# gives in <folder> unsigned<ext> (the subject), signed<ext> (by a signer
# of trusted-root.pem), foreign<ext> (by a signer of another root),
# altered<ext> (signed<ext> with one content byte changed) and signer.sha1
# (the trusted signer's thumbprint, upper-case hex). Ten-year certificates,
# so that a tree built long ago still has current ones.
set -eu
out=$1
subject=$2
ext=$3
rm -rf "$out"
mkdir -p "$out"
cd "$out"

authority() {  # <stem> <name>
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -keyout "$1-root.key" -out "$1-root.pem" \
    -subj "/CN=$2 Root" -addext 'basicConstraints=critical,CA:TRUE' \
    -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
  openssl req -newkey rsa:2048 -nodes -keyout "$1-signer.key" -out "$1-signer.csr" \
    -subj "/CN=$2 Signer/O=Ostrel Tests" 2>/dev/null
  openssl x509 -req -days 3650 -in "$1-signer.csr" -CA "$1-root.pem" -CAkey "$1-root.key" -CAcreateserial \
    -out "$1-signer.pem" -extfile signer.ext 2>/dev/null
}
authority trusted "Ostrel Contract"
authority other "Ostrel Foreign"
openssl x509 -noout -fingerprint -sha1 -in trusted-signer.pem | sed 's/.*=//; s/://g' | tr a-f A-F >signer.sha1

cp "$subject" "unsigned$ext"
osslsigncode sign -certs trusted-signer.pem -key trusted-signer.key -in "unsigned$ext" -out "signed$ext" >/dev/null
osslsigncode sign -certs other-signer.pem -key other-signer.key -in "unsigned$ext" -out "foreign$ext" >/dev/null
cp "signed$ext" "altered$ext"
byte=$(od -An -tu1 -j 4000 -N 1 "altered$ext" | tr -d ' ')
printf "$(printf '\\%03o' $((byte ^ 1)))" | dd of="altered$ext" bs=1 seek=4000 conv=notrunc 2>/dev/null
rm -f ./*.key ./*.csr ./*.srl signer.ext
