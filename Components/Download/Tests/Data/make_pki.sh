#!/bin/sh
# make_pki.sh - a test CA with server, revoked-server and client certificates and its CRL.
# Usage: make_pki.sh FOLDER CRL_URL
# The server certificates name CRL_URL as their distribution point and are valid for localhost,
# fetch.test, other.test and 127.0.0.1.
set -e
cd "$1"
CRL_URL="$2"
mkdir -p newcerts
: > index.txt
echo 1000 > serial
echo 1000 > crlnumber
cat > ca.cnf <<CONF
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = .
database = ./index.txt
new_certs_dir = ./newcerts
serial = ./serial
crlnumber = ./crlnumber
certificate = ./ca.pem
private_key = ./ca.key
default_md = sha256
default_days = 30
default_crl_days = 7
policy = any
unique_subject = no
copy_extensions = none
[ any ]
commonName = supplied
[ server ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, DNS:fetch.test, DNS:other.test, IP:127.0.0.1
crlDistributionPoints = URI:$CRL_URL, URI:file:///etc/hostname
[ client ]
basicConstraints = CA:FALSE
extendedKeyUsage = clientAuth
CONF
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
    -days 30 -subj "/CN=Fetch Test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
for name in server revoked client; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $name.key \
        -out $name.csr -subj "/CN=$name" 2>/dev/null
    ext=server
    [ $name = client ] && ext=client
    openssl ca -batch -config ca.cnf -extensions $ext -in $name.csr -out $name.pem -notext \
        2>/dev/null
done
openssl ca -config ca.cnf -revoke revoked.pem 2>/dev/null
openssl ca -config ca.cnf -gencrl -out ca.crl 2>/dev/null
