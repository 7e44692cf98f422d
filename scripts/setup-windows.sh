#!/usr/bin/env bash
# Installs what the Windows build and its tests under Wine need, once, only when absent: the
# MinGW-w64 cross compiler (POSIX threads, for std::thread), Wine, GoogleTest's sources, the
# library Wine's Schannel does its TLS with (GnuTLS, loaded only when a program asks for TLS, so
# nothing else pulls it in), and the host's tools the mail tests start beside the program under
# test (aiosmtpd under python, openssl for their certificates).
set -euo pipefail
source "$(dirname "$0")/apt-install.sh"
PKGS=(g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64 wine64 googletest libgnutls30
  python3-aiosmtpd openssl)
InstallMissing --no-install-recommends "${PKGS[@]}"
