#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, only those missing.
# Runs as root on a fresh machine; does nothing when everything is present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libhyperscan-dev libpcre3-dev libyaml-dev
  libprotobuf-c-dev protobuf-c-compiler
  libcurl4-openssl-dev libssl-dev libunwind-dev libxxhash-dev libcmph-dev libglib2.0-dev
  libyaml-cpp-dev nlohmann-json3-dev libcli11-dev libfmt-dev
  php8.2-dev php8.2-cli php8.2-cgi php8.2-fpm php8.2-opcache php8.2-curl valgrind
  util-linux procps locales
  openssl ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
