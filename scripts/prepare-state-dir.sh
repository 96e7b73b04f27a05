#!/usr/bin/env bash
# Prepares a hub working directory: database.db from the catalogue schema
# when absent, and www/ with the shipped files that are missing.
# Usage: prepare-state-dir.sh DIR SHAREDIR
set -euo pipefail
dir=$1
share=$2
mkdir -p "$dir/www"
if [ ! -e "$dir/database.db" ]; then
  sqlite3 "$dir/database.db" < "$share/catalogue.sql"
fi
if [ -d "$share/www" ]; then
  for f in "$share"/www/*; do
    [ -e "$f" ] || continue
    [ -e "$dir/www/$(basename "$f")" ] || cp "$f" "$dir/www/"
  done
fi
