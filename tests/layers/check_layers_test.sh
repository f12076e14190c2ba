#!/usr/bin/env bash
# The layer check passes on this tree and catches each kind of breach in a copy of it.
set -u
repo=$1
check=$repo/scripts/check-layers
fail=0

if ! out=$("$check" "$repo"); then
  echo "the tree breaks its layers:"; echo "$out"; fail=1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Each case: a file to append an include to (or a CMake edit), and the text the report must hold.
breach() {
  local what=$1 file=$2 line=$3 want=$4
  rm -rf "$tmp/r" && mkdir -p "$tmp/r" && cp -r "$repo/src" "$repo/CMakeLists.txt" "$tmp/r/"
  if [[ $file == CMakeLists.txt ]]; then
    sed -i "$line" "$tmp/r/CMakeLists.txt"
  else
    echo "$line" >>"$tmp/r/$file"
  fi
  if out=$("$check" "$tmp/r"); then
    echo "not caught: $what"; fail=1
  elif [[ $out != *"$want"* ]]; then
    echo "$what: report lacks '$want':"; echo "$out"; fail=1
  fi
}
breach "a lower layer includes a higher one" src/telemetry/state.cpp '#include "api/server.h"' \
  "src/telemetry/state.cpp: includes api/server.h"
breach "peers include each other" src/nginx/run_command.cpp '#include "analytics/zones.h"' \
  "src/nginx/run_command.cpp: includes analytics/zones.h"
breach "observers reach past the runtime records" src/observers/runtime.cpp '#include "telemetry/state.h"' \
  "observers sees only telemetry/runtime_records.h"
breach "geo includes ingest" src/geo/ip_address.cpp '#include "ingest/labels.h"' \
  "src/geo/ip_address.cpp: includes ingest/labels.h"
breach "a library links upward" CMakeLists.txt 's/^qv_subsystem(config qv_base/qv_subsystem(config qv_base qv_geo/' \
  "qv_config links qv_geo"
mkdir -p "$tmp/r2" && cp -r "$repo/src" "$repo/CMakeLists.txt" "$tmp/r2/" && mkdir "$tmp/r2/src/extra"
if "$check" "$tmp/r2" >/dev/null; then echo "not caught: a folder without a rank"; fail=1; fi
exit $fail
