#!/usr/bin/env bash
# `make run`'s hint: the client command that reaches a hub listening on
# LISTEN (ADDRESS:PORT), with CLIENT the client's path. A hub on every
# address (0.0.0.0) is reached on 127.0.0.1, the client's own default; a
# hub on one address is reached there.
# Usage: client-hint.sh CLIENT LISTEN
set -euo pipefail
client=${1:?usage: client-hint.sh CLIENT LISTEN}
listen=${2:?usage: client-hint.sh CLIENT LISTEN}
address=${listen%:*}
port=${listen##*:}
[ "$address" != 0.0.0.0 ] || address=127.0.0.1
# The default listen needs neither option.
[ "$listen" = 0.0.0.0:27312 ] || client="$client -a $address -p $port"
printf '  try it from a second terminal:  %s -n Tester chat Lobby\n' "$client"
