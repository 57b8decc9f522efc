#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: returns at once when everything is present.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev qttools5-dev qttools5-dev-tools libqt5svg5-dev libqt5networkauth5-dev
  qt5-image-formats-plugins
  libssl-dev openssl libsmbclient-dev libminiupnpc-dev libqrencode-dev libudev-dev
  samba smbclient xvfb xauth fonts-dejavu-core librsvg2-bin desktop-file-utils
  exfatprogs exfat-fuse ntfs-3g fusefat dosfstools
  e2fsprogs mount bindfs libfuse3-dev fuse3
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
