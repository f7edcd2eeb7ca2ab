#!/usr/bin/env bash
# Installs the Debian packages that building and serving tallowbin need: the
# compiler, CMake, Ninja and the libraries the server links.
# scripts/install-test-deps.sh adds what the tests need. Idempotent and quiet
# when everything is already there.
set -euo pipefail
. "$(dirname "$0")/install_missing.sh"

install_missing \
  build-essential cmake ninja-build \
  libboost1.81-dev libboost-context1.81-dev libboost-url1.81-dev \
  zlib1g-dev libyaml-cpp-dev nlohmann-json3-dev \
  libssl-dev libcrypt-dev libexpat1-dev \
  libqrencode-dev
# libssl-dev: libcrypto, for the page cookie's HMAC-SHA256 and random bytes;
# libcrypt-dev: libxcrypt, which checks the accounts' password hashes;
# libexpat1-dev: expat, which parses WebDAV's XML bodies.
# libqrencode-dev: the QR code of the URL to open, drawn at start-up.
# libdeflate-dev: libdeflate, which gzips a whole body at once (its archive
# for the portable build as well).
install_missing libdeflate-dev
