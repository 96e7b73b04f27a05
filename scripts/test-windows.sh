#!/usr/bin/env bash
# make test-windows: builds the Windows zip and runs, under Wine, the
# in-process tests built for Windows, then the real-binary tests (the Linux
# test programs) against the solvantrix-hub.exe unpacked from the zip.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=${JOBS:-6}
BUILD_WINDOWS=${BUILD_WINDOWS:-build/windows}
ROOT=$PWD

scripts/install-deps.sh windows
scripts/install-deps.sh test
make --no-print-directory windows JOBS="$JOBS" BUILD_WINDOWS="$BUILD_WINDOWS"

# Debian's wine64 puts its loader and server here, not on the PATH.
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
export WINEPREFIX=$ROOT/$BUILD_WINDOWS/wine-prefix
export WINEDEBUG=-all
# No Mono or Gecko installer prompts while the prefix is made.
export WINEDLLOVERRIDES="mscoree=;mshtml="
# The server stays up across all the programs of the run, and ends with it.
trap '"$WINESERVER" -k >/dev/null 2>&1 || true' EXIT
# (-p fails when a server for the prefix runs already, which does as well.)
"$WINESERVER" -p || true
"$WINE" wineboot --init >/dev/null 2>&1

# The zip holds exactly what a Windows user needs.
version=$(sed -n 's/^project(solvantrix_hub VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
zip=$BUILD_WINDOWS/solvantrix-hub-$version-win64.zip
unpacked=$BUILD_WINDOWS/unpacked
rm -rf "$unpacked" && mkdir -p "$unpacked"
(cd "$unpacked" && cmake -E tar xf "$ROOT/$zip")
listing=$(cd "$unpacked" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')
expected="LICENSE.txt README.txt catalogue.sql database.db solvantrix-client.exe solvantrix-hub-prepare.exe solvantrix-hub.exe www/index.html www/status.xsl "
if [ "$listing" != "$expected" ]; then
  echo "$zip holds: $listing" >&2
  echo "but must hold: $expected" >&2
  exit 1
fi
tables=$(sqlite3 "$unpacked/database.db" "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;" | tr '\n' ' ')
[ "$tables" = "crosslinks productids " ] || { echo "database.db in the zip has tables: $tables" >&2; exit 1; }
cmp "$unpacked/catalogue.sql" share/catalogue.sql
cmp "$unpacked/LICENSE.txt" <(sed 's/$/\r/' LICENSE)
cmp "$unpacked/www/index.html" share/www/index.html
cmp "$unpacked/www/status.xsl" share/www/status.xsl
for program in solvantrix-hub solvantrix-hub-prepare solvantrix-client; do
  # Statically linked: only DLLs that Windows itself ships.
  dlls=$(x86_64-w64-mingw32-objdump -p "$unpacked/$program.exe" | sed -n 's/.*DLL Name: //p' | tr 'a-z' 'A-Z' | LC_ALL=C sort | tr '\n' ' ')
  for dll in $dlls; do
    case "$dll" in
      KERNEL32.DLL|MSVCRT.DLL|WS2_32.DLL|WINMM.DLL|USER32.DLL|ADVAPI32.DLL) ;;
      *) echo "$program.exe needs $dll" >&2; exit 1 ;;
    esac
  done
done
echo "zip contents: ok ($zip)"

# The first-run step under Wine: in the unpacked folder it finds everything
# in place and says nothing; in an empty folder it makes the catalogue and
# copies www/ from the folder it is told (Wine shows / as drive Z:).
out=$(cd "$unpacked" && "$WINE" ./solvantrix-hub-prepare.exe)
[ -z "$out" ] || { echo "solvantrix-hub-prepare.exe in the unpacked folder printed: $out" >&2; exit 1; }
fresh=$BUILD_WINDOWS/prepared
rm -rf "$fresh" && mkdir -p "$fresh"
(cd "$fresh" && "$WINE" "$ROOT/$unpacked/solvantrix-hub-prepare.exe" --share "Z:$ROOT/$unpacked" . >/dev/null)
tables=$(sqlite3 "$fresh/database.db" "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name;" | tr '\n' ' ')
[ "$tables" = "crosslinks productids " ] || { echo "prepared database.db has tables: $tables" >&2; exit 1; }
cmp "$fresh/www/index.html" share/www/index.html
cmp "$fresh/www/status.xsl" share/www/status.xsl
echo "first-run step: ok"

# In-process tests, built for Windows, run under Wine (ctest runs them, and
# lists them at build time, through the emulator).
cmake -S . -B build/windows-tests -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$WINE" -DCMAKE_BUILD_TYPE=Debug -DSOLVANTRIX_WERROR=ON >/dev/null
cmake --build build/windows-tests -j "$JOBS"
(cd build/windows-tests && ctest --output-on-failure -j "$JOBS")

# Real-binary tests: the Linux test programs against the unpacked hub.
E2E_TESTS=(e2e_spine_tests e2e_login_tests e2e_groups_tests e2e_session_tests hostile_tests client_e2e_tests)
cmake -S . -B build/windows-e2e -DCMAKE_BUILD_TYPE=Debug -DSOLVANTRIX_WERROR=ON >/dev/null
cmake --build build/windows-e2e -j "$JOBS" --target "${E2E_TESTS[@]}"
export SOLVANTRIX_TEST_TARGET=windows
export SOLVANTRIX_TEST_HUB=$ROOT/$unpacked/solvantrix-hub.exe
export SOLVANTRIX_TEST_CLIENT=$ROOT/$unpacked/solvantrix-client.exe
export SOLVANTRIX_TEST_LAUNCHER=$WINE
# Linux only: SIGTERM (Wine ends a program at once on it, as Windows has no
# such signal), and two floods whose pace Wine's socket layer cannot keep.
(cd build/windows-e2e && ctest --output-on-failure -j "$JOBS" \
  -R '^(Spine|Signals/StopSignal|Login|Endings/GoneMember|Session|HostileTest|ClientAgainstHub)\.' \
  -E 'Sigterm|HostileTest\.ClientsThatNeverRead|HostileTest\.ConnectionFloodFromMoreThan1024Addresses')
