#!/usr/bin/env bash
# `cmake --install` into a temporary DESTDIR, under the package's prefix and
# under a home-style one: programs, menu entries, icons, documentation, and a
# user unit that names the installed program and passes systemd-analyze.
# Usage: install_test.sh CMAKE BUILD_DIR DESKTOP_FILE_VALIDATE SYSTEMD_ANALYZE
set -euo pipefail
cmake=$1 build=$2 validate=$3 analyze=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
prefix=-
fail() { echo "FAIL [$prefix]: $*"; failures=$((failures + 1)); }

png_size() {  # width x height from the IHDR chunk
  local hex
  hex=$(od -An -tx1 -j16 -N8 "$1" | tr -d ' \n')
  echo "$((16#${hex:0:8}))x$((16#${hex:8:8}))"
}

for prefix in /usr /home/someone/.local; do
  dest=$work/dest$(echo "$prefix" | tr / _)
  DESTDIR=$dest "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install failed"; continue; }
  root=$dest$prefix

  for program in oauth_pellix pellixsetting; do
    [ -x "$root/bin/$program" ] || fail "bin/$program missing or not executable"
    [ -s "$root/share/man/man1/$program.1.gz" ] || fail "manual page of $program missing"

    desktop=$root/share/applications/$program.desktop
    if [ ! -f "$desktop" ]; then fail "$program.desktop missing"; continue; fi
    # It fails on errors and only prints warnings and hints: both count.
    if ! out=$("$validate" "$desktop" 2>&1) || [ -n "$out" ]; then
      fail "desktop-file-validate: $out"
    fi
    exec_line=$(sed -n 's/^Exec=//p' "$desktop")
    [ "$exec_line" = "$program" ] || fail "$program.desktop: Exec=$exec_line"
    icon=$(sed -n 's/^Icon=//p' "$desktop")
    for key in 'Name' 'Name\[ja\]' 'Comment' 'Comment\[ja\]'; do
      grep -q "^$key=." "$desktop" || fail "$program.desktop: no $key"
    done
    grep -qx 'Categories=Network;' "$desktop" || fail "$program.desktop: Categories"

    apps=$root/share/icons/hicolor
    [ -s "$apps/scalable/apps/$icon.svg" ] || fail "scalable icon $icon.svg missing"
    for size in 48 256; do
      png=$apps/${size}x${size}/apps/$icon.png
      if [ -f "$png" ]; then
        [ "$(png_size "$png")" = "${size}x${size}" ] || fail "$png is $(png_size "$png")"
      else
        fail "icon $png missing"
      fi
    done
  done

  doc=$root/share/doc/oauth-pellix
  for file in README.md copyright changelog.gz; do
    [ -s "$doc/$file" ] || fail "share/doc/oauth-pellix/$file missing"
  done

  unit=$root/lib/systemd/user/oauth-pellix.service
  if [ ! -f "$unit" ]; then fail "lib/systemd/user/oauth-pellix.service missing"; continue; fi
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [ "$exec_start" = "$prefix/bin/oauth_pellix" ] || fail "unit: ExecStart=$exec_start"
  readme=$(sed -n 's|^Documentation=.*file://\([^ ]*\).*|\1|p' "$unit")
  [ -f "$dest$readme" ] || fail "unit: Documentation names $readme, not installed"
  ! grep -q '@' "$unit" || fail "unit: a placeholder is left: $(grep '@' "$unit")"

  # The installed program lives under DESTDIR, where systemd-analyze (which
  # checks that ExecStart is executable) looks for it in a copy of the unit.
  # User mode needs a runtime folder, not a running systemd; the manual page
  # named in Documentation= is looked up with man, in the installed tree.
  mkdir -p "$work/verify" "$work/runtime"
  chmod 700 "$work/runtime"
  sed "s|^ExecStart=|ExecStart=$dest|" "$unit" >"$work/verify/oauth-pellix.service"
  # It exits 0 on a key it ignores, so any word from it counts.
  if ! out=$(XDG_RUNTIME_DIR=$work/runtime MANPATH=$root/share/man \
    "$analyze" --user verify "$work/verify/oauth-pellix.service" 2>&1) || [ -n "$out" ]; then
    fail "systemd-analyze verify: $out"
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "installed layout checked under /usr and /home/someone/.local"
