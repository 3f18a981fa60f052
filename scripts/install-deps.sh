#!/usr/bin/env bash
# Installs the Debian 12 packages that building, or building and testing, needs; only
# those missing. Runs as root on a fresh machine; does nothing when everything is present.
#   scripts/install-deps.sh [build|test]   (default test: the build's and the tests')
# `build` is what `make package` and `make demo` need: a web host that builds the package
# gets no database, web server or test tools.
set -euo pipefail
set_name=${1:-test}

build_packages=(
  build-essential dpkg-dev cmake pkg-config
  # the unit tests are part of every build
  libgtest-dev libgmock-dev
  libhyperscan-dev libpcre3-dev libyaml-dev
  libprotobuf-c-dev protobuf-c-compiler
  libcurl4-openssl-dev libssl-dev libunwind-dev libxxhash-dev libcmph-dev libglib2.0-dev
  libyaml-cpp-dev nlohmann-json3-dev libcli11-dev libfmt-dev
  # the module is built for the PHP that runs it; the demo runs php and php-cgi
  php8.2-dev php8.2-cli php8.2-cgi
  # the demo's private mount namespace
  util-linux
)
test_packages=(
  clang libclang-rt-14-dev libbenchmark-dev
  php8.2-fpm php8.2-opcache php8.2-curl
  procps locales
  # the remote-lookup tests' certificate authority
  openssl ca-certificates
  # PHP's own test suite (its source package is fetched by tests/phpt/php_source.sh), with
  # the extensions most hosts load beside those below
  iproute2 xz-utils php8.2-intl php8.2-sqlite3
  # WordPress under php-fpm behind nginx with MariaDB, driven by curl and wrk
  wordpress wordpress-theme-twentytwentythree mariadb-server nginx curl wrk
  php8.2-mysql php8.2-gd php8.2-xml php8.2-mbstring
  # valgrind tests of the module and the overhead benchmark
  valgrind
  # the package's check against Debian's policy, and man, which renders the package's
  # manual pages as lintian does
  lintian man-db
)

case "$set_name" in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: install-deps.sh [build|test]" >&2; exit 2 ;;
esac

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
# The tests start the servers these packages bring (MariaDB, nginx, php-fpm) themselves,
# privately; none is started as a machine service at install.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 0755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
