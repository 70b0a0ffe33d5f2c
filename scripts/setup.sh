#!/usr/bin/env bash
# Installs whatever is missing of the Debian packages the build and the
# tests need (python3-numpy: the README's ensemble file reader is tested).
# Quiet and quick when everything is already there.
set -euo pipefail
need=()
for p in cmake g++ make libgtest-dev libopenblas-dev liblapack-dev python3-numpy; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    need+=("$p")
  fi
done
if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi
echo "installing: ${need[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
