#!/bin/sh
# Signs a release directory for the self-updater.
#
#   scripts/sign-release.sh keygen KEY.pem       make a new Ed25519 signing key (keep it offline)
#   scripts/sign-release.sh pubkey KEY.pem       print the key's public half as the hex text the
#                                                build takes (-DORVIK_RELEASE_PUBLIC_KEY=...)
#   scripts/sign-release.sh sign KEY.pem DIR     write DIR/checksums.txt for every archive in DIR
#                                                and its signature DIR/checksums.txt.sig
#
# DIR is one version's directory on the release server (v1.5.0/). The
# updater downloads nothing whose checksum list does not verify against the
# public key built into the program.
set -eu

usage() {
  sed -n '2,9p' "$0" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
key=$2

pubkey_hex() {
  # The DER form of an Ed25519 public key ends with the 32 raw key bytes.
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n'
  echo
}

case "$cmd" in
keygen)
  [ ! -e "$key" ] || { echo "refusing to overwrite $key" >&2; exit 1; }
  (umask 077 && openssl genpkey -algorithm ed25519 -out "$key")
  pubkey_hex "$key"
  ;;
pubkey)
  pubkey_hex "$key"
  ;;
sign)
  [ $# -eq 3 ] || usage
  dir=$3
  (
    cd "$dir"
    set -- ./*.tar.gz ./*.zip
    list=""
    for f in "$@"; do
      [ -f "$f" ] || continue
      list=1
      sha256sum "${f#./}"
    done > checksums.txt.new
    [ -n "$list" ] || { rm -f checksums.txt.new; echo "no archives in $dir" >&2; exit 1; }
    mv checksums.txt.new checksums.txt
  )
  openssl pkeyutl -sign -inkey "$key" -rawin -in "$dir/checksums.txt" -out "$dir/checksums.txt.sig"
  echo "signed $dir/checksums.txt" >&2
  ;;
*)
  usage
  ;;
esac
