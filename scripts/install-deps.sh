#!/usr/bin/env bash
# Installs the Debian packages that building, serving and testing tallowbin need.
# Idempotent and quiet when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format clang libclang-rt-14-dev
  libboost1.81-dev libboost-context1.81-dev libboost-url1.81-dev
  zlib1g-dev libyaml-cpp-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  curl python3 procps dpkg-dev systemd strace
  chromium chromium-driver fonts-noto-color-emoji
  wget nginx-light
  libcrypt-dev whois apache2-utils
)
# wget's mirror and spider modes and nginx as the README's reverse proxy are
# driven by the end-to-end tests.
# libcrypt-dev: the accounts library checks password hashes with libxcrypt;
# whois (mkpasswd) and apache2-utils (htpasswd) make the hashes its tests check.
# The browser test also needs node (20 or later) with its own npm, which this
# machine's Node.js brings; Debian's npm package conflicts with that Node.js.
if [ "${WITH_BENCH:-0}" = 1 ]; then
  packages+=(lighttpd lighttpd-mod-deflate lighttpd-mod-webdav wrk)
fi
# Several instances on one GlusterFS volume behind nginx (test-scale-out.sh).
if [ "${WITH_SCALE_OUT:-0}" = 1 ]; then
  packages+=(glusterfs-server glusterfs-client nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
