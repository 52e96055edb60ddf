#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building, testing and running Helioscape.
# Idempotent and silent when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  pfstools                                # independent Radiance HDR reader used by the tests
  libpng-dev libjpeg-dev libtiff-dev      # image files: the stand-in host and its tests
  libstb-dev                              # writing of the render command's files; test files
  libzstd-dev                             # the compressed PTX in the GPU library, read by its check
  locales                                 # a German locale for the number-text tests
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Number texts must not follow the process's locale: the tests run them under German, whose
# decimal separator is a comma.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "setup: generating the de_DE.UTF-8 locale"
  "${sudo_cmd[@]}" localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
