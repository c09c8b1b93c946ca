#!/usr/bin/env bash
# Starts nginx as a comparison server for the hostile scenarios (`--server bench/hostile/nginx.sh`): the
# benchmark's bench/nginx.conf with one worker per CPU, as our server runs one loop per CPU, in a scratch
# directory under /tmp (a few bytes: its configuration, pid file and error log). The scenarios measure the
# master and its workers together.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d /tmp/hostile-nginx.XXXXXX)"
sed -e "s|@DIR@|$dir|g" -e "s|@MASTER@|on|g" -e "s|^worker_processes 1;|worker_processes ${NGINX_WORKERS:-auto};|" \
  "$here/../nginx.conf" >"$dir/nginx.conf"
exec nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log"
