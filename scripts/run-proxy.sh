#!/usr/bin/env bash
# Starts the proxy. Without a display it picks Qt's offscreen platform itself
# and says so on stderr.
set -euo pipefail
exec "$1"
