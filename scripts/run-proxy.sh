#!/usr/bin/env bash
# Starts the proxy; without a display it runs on Qt's offscreen platform.
set -euo pipefail
binary=$1
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run-proxy: no display found; starting with QT_QPA_PLATFORM=offscreen (status lines follow on stderr)" >&2
  export QT_QPA_PLATFORM=offscreen
fi
exec "$binary"
