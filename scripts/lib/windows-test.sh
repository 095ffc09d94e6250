#!/usr/bin/env bash
# The Windows leg of scripts/test: builds the Windows dependencies (or takes
# them from the cache), cross-builds build/windows with the project's
# warning flags as errors, and runs its test programs under wine64 in a Wine
# prefix of the build tree's own, whose wineserver it starts and stops.
#
#   scripts/lib/windows-test.sh [--jobs N] [--build-only | --test-only]
#
# --build-only stops after the build and --test-only runs the tests of a tree
# built before, so that scripts/test can build while other tests run.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc)
build_step=1
test_step=1
while (($#)); do
  case $1 in
    --jobs) jobs=$2; shift 2 ;;
    --build-only) test_step=0; shift ;;
    --test-only) build_step=0; shift ;;
    *) echo "usage: $0 [--jobs N] [--build-only | --test-only]" >&2; exit 2 ;;
  esac
done

build=build/windows
started=$SECONDS
deps_seconds=0
if ((build_step)); then
  prefix=$(scripts/lib/windows-deps.sh --jobs "$jobs")
  deps_seconds=$((SECONDS - started))
  cmake -S . -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake \
    -DOSTREL_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
  cmake --build "$build" -j "$jobs"
fi
built_seconds=$((SECONDS - started))
if ((!test_step)); then
  echo "windows: dependencies ${deps_seconds} s, build $((built_seconds - deps_seconds)) s"
  exit 0
fi

wine_dir=/usr/lib/wine
wine64=$wine_dir/wine64
wineserver=$wine_dir/wineserver64
[[ -x $wine64 ]] || wine64=$(command -v wine64)
[[ -x $wineserver ]] || wineserver=$(command -v wineserver)

# A prefix of this tree's own: its wineserver serves only these tests, and
# the ones of other runs are never touched.
export WINEPREFIX=$PWD/$build/wine-prefix
export WINEDEBUG=-all
unset DISPLAY
stop_wineserver() {
  "$wineserver" -k 2>/dev/null || true
  timeout 30 "$wineserver" -w 2>/dev/null || true
}
trap stop_wineserver EXIT
mkdir -p "$WINEPREFIX"
# The first boot makes the prefix (some 20 s); the test programs then start
# the prefix's wineserver as they need it (a service manager left from the
# boot, or a persistent server started by hand, fails to start services
# under Wine 8).
# No Mono or Gecko: Wine would offer to download them. (Only for the boot:
# with those DLLs disabled, services started later do not start.)
WINEDLLOVERRIDES="mscoree,mshtml=" timeout 300 "$wine64" wineboot --init >/dev/null 2>&1
# The tests start the prefix's server and service manager afresh.
stop_wineserver

status=0
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 || status=$?
# Each program's own count.
grep -hE '^\[  (PASSED|FAILED|SKIPPED) +\]|^[0-9]+ (FAILED )?TESTS?' "$build/Testing/Temporary/LastTest.log" \
  | sed 's/^/windows: /' || true
echo "windows: dependencies ${deps_seconds} s, build $((built_seconds - deps_seconds)) s, tests $((SECONDS - started - built_seconds)) s"
exit "$status"
