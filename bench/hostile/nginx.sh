#!/usr/bin/env bash
# Starts nginx as a comparison server for the hostile scenarios (`--server bench/hostile/nginx.sh`): the
# benchmark's bench/nginx.conf with one worker per CPU, as our server runs one loop per CPU, in a scratch
# directory under /tmp (a few bytes: its configuration, pid file and error log). The scenarios measure the
# master and its workers together.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
dir="$(mktemp -d /tmp/hostile-nginx.XXXXXX)"
# NGINX_HEADER_BUFFERS="2 1100k" lets nginx take 1 MiB heads as our server does; by default (4 8k) it refuses
# any head line over 8 KiB at once.
buffers="${NGINX_HEADER_BUFFERS:-}"
sed -e "s|@DIR@|$dir|g" -e "s|@MASTER@|on|g" -e "s|^worker_processes 1;|worker_processes ${NGINX_WORKERS:-auto};|" \
  -e "s|^http {|http {\n    ${buffers:+large_client_header_buffers $buffers;}|" \
  "$here/../nginx.conf" >"$dir/nginx.conf"
exec nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log"
