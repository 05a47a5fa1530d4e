#!/usr/bin/env bash
# Installs what is missing (Debian or Ubuntu).
#   setup.sh          what a release needs: CMake, MinGW-w64 and zip
#   setup.sh --sign   and osslsigncode, to sign it
#   setup.sh --wine   and what the tests and the demo need: Wine, GoogleTest's sources, strace,
#                     the tools of the release test (unzip, openssl, osslsigncode), zlib for
#                     MinGW-w64 (the third-party DLL of the consumer test), and the web servers of
#                     the download tests and the demo (nginx, Python, curl)
set -euo pipefail

packages=(cmake make g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev zip)
for option in "$@"; do
  case $option in
    --sign) packages+=(osslsigncode) ;;
    --wine) packages+=(wine wine64 googletest strace unzip openssl osslsigncode libz-mingw-w64-dev nginx python3 curl) ;;
    *) echo "setup.sh: unknown option $option" >&2; exit 2 ;;
  esac
done
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
((${#missing[@]})) || exit 0

# Root installs; anyone else needs a sudo that works here (one that asks for a password only
# where somebody is at the terminal to give it).
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1 && { sudo -n true 2>/dev/null || { [ -t 0 ] && sudo -v; }; }; then
    as_root=(sudo)
  else
    echo "These packages are missing: ${missing[*]}" >&2
    echo "Install them as root (apt-get install ${missing[*]}) and run this again." >&2
    exit 1
  fi
fi
echo "Installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
