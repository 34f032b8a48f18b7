#!/bin/bash
# No source includes a header of a layer above its own: common/ and oauth/ at
# the bottom, then the proxy's rules, routes and engine, then its commands and
# its window side by side (neither includes the other); settingtool/ uses
# common/ alone. A header of a later layer would tie a lower library to a
# higher one, and the layers in the folders would no longer be the real ones.
set -u
root=$1
status=0

rank() {
  case $1 in
    common) echo 0 ;; oauth) echo 1 ;;
    proxy/rules) echo 2 ;; proxy/routes) echo 3 ;; proxy/engine) echo 4 ;;
    proxy/commands | proxy/window) echo 5 ;;
    proxy) echo 6 ;; settingtool) echo 2 ;;
  esac
}

# The layer of an included path ("proxy/engine/X.h" -> proxy/engine).
layer_of() {
  case $1 in
    proxy/*/*) echo "${1%/*}" ;;
    */*) echo "${1%%/*}" ;;
  esac
}

for folder in common oauth proxy/rules proxy/routes proxy/engine proxy/commands proxy/window \
  settingtool; do
  own=$(rank "$folder")
  while IFS=: read -r file included; do
    [ -n "$file" ] || continue
    other=$(layer_of "$included")
    [ "$other" = "$folder" ] && continue
    theirs=$(rank "$other")
    [ -n "$theirs" ] || continue
    if [ "$folder" = settingtool ] && [ "$other" != common ]; then
      echo "$file includes $included: pellixsetting uses common/ alone"
      status=1
    elif [ "$theirs" -ge "$own" ]; then
      echo "$file includes $included, of a layer not below its own"
      status=1
    fi
  done < <(cd "$root" && grep -roE '^#include "[a-z]+(/[a-z]+)?/[A-Za-z0-9_]+\.h"' "$folder" \
    --include='*.h' --include='*.cpp' | sed -E 's/:#include "/:/; s/"$//')
done
[ $status -eq 0 ] && echo "layers: every include points down"
exit $status
