#!/usr/bin/env bash
# Makes a Debian 12 machine ready to build, test and demo the agent.
# Idempotent: installs only the packages that are missing.
set -euo pipefail

packages=(
    build-essential g++ cmake ninja-build pkg-config
    libpq-dev libssl-dev libzip-dev libisal-dev
    libgtest-dev libgmock-dev googletest libbenchmark-dev
    postgresql postgresql-client
    zip unzip openssl ca-certificates
    clang libclang-rt-14-dev clang-format
    locales procps iproute2 time
    # the metrics test: a real textfile collector, scraped over HTTP
    prometheus-node-exporter curl
    # make package (dpkg-shlibdeps, file) and its check (man -l)
    dpkg-dev file man-db groff-base gzip
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq || true
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Debian server package creates and starts a default cluster; the tests use private
# clusters of their own, so the packaged one is left alone (it listens on 5432 only).

# A Czech locale for the console timestamps of the demo and the locale tests.
if ! locale -a 2>/dev/null | grep -qi '^cs_CZ\.utf-\?8$'; then
    if [ -f /etc/locale.gen ]; then
        $SUDO sed -i 's/^# *\(cs_CZ.UTF-8 UTF-8\)/\1/' /etc/locale.gen
        grep -q '^cs_CZ.UTF-8 UTF-8' /etc/locale.gen || echo 'cs_CZ.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
        $SUDO locale-gen >/dev/null || true
    fi
fi
exit 0
