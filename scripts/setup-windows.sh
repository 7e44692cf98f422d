#!/usr/bin/env bash
# Installs what the Windows build and its tests under Wine need, once, only when absent: the
# MinGW-w64 cross compiler (POSIX threads, for std::thread), Wine, GoogleTest's sources, the
# library Wine's Schannel does its TLS with (GnuTLS, loaded only when a program asks for TLS, so
# nothing else pulls it in), the host's tools the mail tests start beside the program under test
# (aiosmtpd under python, openssl for their certificates), and what makes SQLite's one-file
# amalgamation from its source package (a host compiler, make, tclsh), and NSIS, which makes the
# installer.
set -euo pipefail
source "$(dirname "$0")/apt-install.sh"
PKGS=(g++-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64 wine64 googletest libgnutls30
  python3-aiosmtpd openssl gcc make tcl nsis)
InstallMissing --no-install-recommends "${PKGS[@]}"

# SQLite is compiled into the Windows program from Debian's own source package (the upstream
# tarball), fetched once into a cache folder: the build reads it from there and never downloads.
SQLITE_CACHE=${TAVIK_SQLITE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavik/sqlite3}
if ! compgen -G "$SQLITE_CACHE/sqlite3_*.orig.tar.*" >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if ! apt-get source --print-uris sqlite3 >/dev/null 2>&1; then
    # The sources of the archive already configured for the binary packages, and of no other.
    src=/etc/apt/sources.list.d/tavik-deb-src.sources
    {
      for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && [ "$f" != "$src" ] && sed 's/^Types:.*\bdeb\b.*$/Types: deb-src/' "$f" && echo
      done
    } | $sudo tee "$src.new" >/dev/null
    if [ -f /etc/apt/sources.list ]; then
      sed -n 's/^deb \(.*\)$/deb-src \1/p' /etc/apt/sources.list | $sudo tee /etc/apt/sources.list.d/tavik-deb-src.list >/dev/null
    fi
    $sudo mv "$src.new" "$src"
    $sudo apt-get update -qq
  fi
  mkdir -p "$SQLITE_CACHE"
  (cd "$SQLITE_CACHE" && apt-get source --download-only -qq sqlite3)
fi
