#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, when missing.
#
#   scripts/install-deps.sh [--check] [--fetch-tools] [--reference-tools]
#
# --check            only tells: exits 1 (listing what is missing) without installing.
# --fetch-tools      also the tools scripts/fetch-test-data.sh needs (npm); only
#                    a run that has test data to fetch needs them.
# --reference-tools  also dlib and its 68-point landmark model, which only the
#                    eye-openness tool needs (-DKVELTA_BUILD_REFERENCE_TOOLS=ON;
#                    it made the blink reference of tests/data).
# When everything is installed no package manager is called.
set -euo pipefail
check=0
fetch_tools=0
reference_tools=0
for arg in "$@"; do
  case $arg in
    --check) check=1 ;;
    --fetch-tools) fetch_tools=1 ;;
    --reference-tools) reference_tools=1 ;;
    *) echo "usage: $0 [--check] [--fetch-tools] [--reference-tools]" >&2; exit 2 ;;
  esac
done

packages=(g++ cmake ninja-build ccache pkg-config libopencv-dev libgtest-dev libgmock-dev
          libbenchmark-dev nlohmann-json3-dev libcli11-dev ca-certificates locales
          libcurl4-openssl-dev libssl-dev libavutil-dev libavformat-dev libavcodec-dev libswscale-dev ffmpeg
          libjpeg-dev libpng-dev zlib1g-dev
          libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
          clang)
[ $reference_tools -eq 1 ] && packages+=(libdlib-dev libdlib-data liblapack-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm only fetches test data; a Node.js that ships its own npm is as good as Debian's.
if [ $fetch_tools -eq 1 ]; then
  command -v npm >/dev/null 2>&1 || missing+=(npm)
fi
if [ ${#missing[@]} -eq 0 ]; then
  echo "dependencies: all installed"
  exit 0
fi
if [ $check -eq 1 ]; then
  echo "dependencies: missing ${missing[*]}"
  exit 1
fi
echo "dependencies: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
