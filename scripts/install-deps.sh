#!/usr/bin/env bash
# Installs every Debian package the project needs; quick when all is present.
set -euo pipefail

packages=(
  g++ make cmake pkg-config
  ninja-build lld           # the test build: Ninja, and clang's fast linker
  qt6-base-dev              # Widgets and Network
  libgtest-dev libgmock-dev # unit tests
  libbenchmark-dev          # bench/
  libssl-dev                # OpenSSL: test and benchmark oracle for the codecs
  liboauth-dev              # liboauth: signing benchmark peer
  python3 python3-oauthlib  # independent OAuth 1.0 checker in the tests
  curl                      # real HTTP client in the end-to-end tests
  strace                    # counts the proxy's opens of its settings file per reload, in a test
  fonts-dejavu-extra        # DejaVu Sans Condensed, the windows' face where Tahoma is missing
  bti                       # an old status-update client, through the proxy in the end-to-end tests
  bitlbee                   # an IRC gateway whose identica account posts through the proxy, in a test
  openssl                   # CA and server certificates for the HTTPS tests
  dpkg-dev file             # CPack's .deb: dpkg-shlibdeps for the dependencies, file to find binaries
  lintian                   # the package's own checks, in the packaging test
  desktop-file-utils        # desktop-file-validate for the menu entries
  systemd man-db            # systemd-analyze verify for the user unit, which looks up its manual page
  clang libclang-rt-14-dev  # fuzz/: clang and libFuzzer's runtime
)

missing=()
for p in "${packages[@]}"; do
  # A package whose triggers have yet to run (after another install, until
  # dpkg runs them) is installed and usable.
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null |
    grep -Eq 'install ok (installed|triggers-pending|triggers-awaited)' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive

# Another apt or dpkg (unattended-upgrades after boot, a second terminal) may
# hold the dpkg or package-list lock: wait for it, up to two minutes, saying so.
lock_wait_seconds=120
apt() {
  local errors deadline=$((SECONDS + lock_wait_seconds)) said=
  errors=$(mktemp)
  until "${sudo[@]}" apt-get "$@" 2>"$errors"; do
    if ! grep -q 'Could not get lock' "$errors" || [ "$SECONDS" -ge "$deadline" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return 1
    fi
    if [ -z "$said" ]; then
      echo "install-deps: another apt or dpkg holds its lock; waiting for it (up to 2 minutes)"
      said=1
    fi
    sleep 2
  done
  cat "$errors" >&2
  rm -f "$errors"
}
apt update -qq
apt install -y -qq --no-install-recommends "${missing[@]}"
