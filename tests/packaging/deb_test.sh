#!/usr/bin/env bash
# CPack's Debian package of this build tree: its control data, its file list,
# the unit's paths as installed (not CPack's staging folder), and, where
# lintian is installed, no lintian error.
# Usage: deb_test.sh CPACK BUILD_DIR VERSION DPKG_DEB
set -euo pipefail
cpack=$1 build=$2 version=$3 dpkg_deb=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; echo "FAIL: cpack"; exit 1; }
arch=$(dpkg --print-architecture)
deb=$work/oauth-pellix_${version}_$arch.deb
[ -f "$deb" ] || { ls "$work"; echo "FAIL: $deb not made"; exit 1; }

field() { "$dpkg_deb" -f "$deb" "$1"; }
[ "$(field Package)" = oauth-pellix ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
# From dpkg-shlibdeps, and the TLS backend's package that it cannot see.
for package in libqt6widgets6 libqt6network6 libc6; do
  [[ ",$depends," =~ [,\ ]$package[\ ,] ]] || fail "Depends lacks $package: $depends"
done
# Each package once: dpkg accepts a name twice, lintian and readers do not.
twice=$(tr ',' '\n' <<<"$depends" | awk '{print $1}' | sort | uniq -d)
[ -z "$twice" ] || fail "Depends names $twice more than once: $depends"

"$dpkg_deb" -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
for path in /usr/bin/oauth_pellix /usr/bin/pellixsetting \
  /usr/share/applications/oauth_pellix.desktop /usr/share/applications/pellixsetting.desktop \
  /usr/share/icons/hicolor/scalable/apps/oauth_pellix.svg \
  /usr/share/icons/hicolor/48x48/apps/oauth_pellix.png \
  /usr/share/icons/hicolor/256x256/apps/pellixsetting.png \
  /usr/lib/systemd/user/oauth-pellix.service \
  /usr/share/doc/oauth-pellix/README.md /usr/share/doc/oauth-pellix/copyright \
  /usr/share/doc/oauth-pellix/changelog.gz /usr/share/man/man1/oauth_pellix.1.gz; do
  grep -qx "$path" "$work/files" || fail "$path not in the package"
done
outside=$(grep -v '^/usr/' "$work/files" | grep -vx '/' || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"
! grep -q '^/usr/local/' "$work/files" || fail "files under /usr/local"

mkdir "$work/tree"
"$dpkg_deb" -x "$deb" "$work/tree"
exec_start=$(sed -n 's/^ExecStart=//p' "$work/tree/usr/lib/systemd/user/oauth-pellix.service")
[ "$exec_start" = /usr/bin/oauth_pellix ] || fail "unit: ExecStart=$exec_start"
# The licence, named in the machine-readable copyright file, in full.
copyright=$work/tree/usr/share/doc/oauth-pellix/copyright
grep -qx 'License: MIT' "$copyright" || fail "copyright names no MIT licence"
grep -q 'Permission is hereby granted, free of charge' "$copyright" || fail "copyright lacks the MIT text"
zcat "$work/tree/usr/share/doc/oauth-pellix/changelog.gz" | head -1 | grep -q "^oauth-pellix ($version)" ||
  fail "changelog does not start with version $version"

if command -v lintian >/dev/null; then
  # Root is warned about, not refused; the warning is no finding.
  lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || {
    cat "$work/lintian.log"
    fail "lintian reports errors"
  }
  grep -v 'running with root privileges' "$work/lintian.log" || true
else
  echo "lintian not installed: its checks skipped"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "package $(basename "$deb") checked"
