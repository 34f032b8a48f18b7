#!/usr/bin/env bash
# Installs what only `make bench` needs; quick when all is present. Debian's
# nginx starts and enables a web server on port 80, the proxy's default port,
# so the install runs with service starts forbidden and leaves none running.
set -euo pipefail

packages=(
  nginx-light # upstreams (plain, and the HTTPS stand-in) and reverse proxies, run privately by bench/
  xvfb        # the proxy's window on a virtual display
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi

# Stops and disables the system nginx the packages set up.
stop_system_nginx() {
  if command -v systemctl >/dev/null 2>&1; then
    # Without a running systemd, disable still removes the unit's links.
    if [ -d /run/systemd/system ]; then now=(--now); else now=(); fi
    "${sudo[@]}" systemctl disable "${now[@]}" nginx >/dev/null 2>&1 || true
  fi
  if command -v service >/dev/null 2>&1 && [ -x /etc/init.d/nginx ]; then
    "${sudo[@]}" service nginx stop >/dev/null 2>&1 || true
  fi
  if command -v update-rc.d >/dev/null 2>&1 && [ -x /etc/init.d/nginx ]; then
    "${sudo[@]}" update-rc.d nginx disable >/dev/null 2>&1 || true
  fi
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-bench-deps: installing ${missing[*]}"
  # policy-rc.d exiting 101 tells the maintainer scripts not to start services
  # (invoke-rc.d). One already in place is kept and put back afterwards.
  policy=/usr/sbin/policy-rc.d
  saved=""
  if [ -e "$policy" ]; then
    saved=$("${sudo[@]}" mktemp /usr/sbin/policy-rc.d.bench.XXXXXX)
    "${sudo[@]}" cp -p "$policy" "$saved"
  fi
  restore_policy() {
    if [ -n "$saved" ]; then
      "${sudo[@]}" mv -f "$saved" "$policy"
    else
      "${sudo[@]}" rm -f "$policy"
    fi
  }
  trap restore_policy EXIT
  trap 'exit 130' INT TERM
  printf '#!/bin/sh\n# Written by install-bench-deps.sh for the length of one install.\nexit 101\n' |
    "${sudo[@]}" tee "$policy" >/dev/null
  "${sudo[@]}" chmod 755 "$policy"

  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
  restore_policy
  trap - EXIT INT TERM

  # A service the packages set up anyway (a policy-rc.d is advice) is stopped
  # and disabled, and nothing may listen on port 80, the proxy's default.
  stop_system_nginx
  if command -v ss >/dev/null 2>&1; then
    if ss -Htln 'sport = :80' | grep -q .; then
      echo "install-bench-deps: something still listens on port 80:" >&2
      ss -Htlnp 'sport = :80' >&2 || true
      exit 1
    fi
  # Column 2 of /proc/net/tcp{,6} is the local address:port in hex, column 4
  # the state, 0A for LISTEN.
  elif awk 'NR > 1 && $4 == "0A" && $2 ~ /:0050$/ { found = 1 } END { exit !found }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
    echo "install-bench-deps: something still listens on port 80" >&2
    exit 1
  fi
fi

