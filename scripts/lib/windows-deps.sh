#!/usr/bin/env bash
# Builds the Windows build's libraries from Debian's own source packages with
# the mingw-w64 cross compilers, as static libraries, into a prefix cached
# outside the clone, and prints that prefix:
#
#   ${XDG_CACHE_HOME:-$HOME/.cache}/ostrel/windows-deps/<key>
#
# The key covers the source packages' versions, the toolchain's and zlib's
# package versions and this script, the shared source piece and the
# toolchain file, so a change to any of them builds anew; a second run with
# the same key only prints the prefix. Nothing prebuilt is downloaded:
# OpenSSL, libcurl, utf8proc, minizip, googletest, nlohmann/json and
# RapidJSON come from `apt-get source`, zlib is Debian's libz-mingw-w64-dev.
#
#   scripts/lib/windows-deps.sh [--jobs N]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/lib/debian-source.sh"

jobs=$(nproc)
while (($#)); do
  case $1 in
    --jobs) jobs=$2; shift 2 ;;
    *) echo "usage: $0 [--jobs N]" >&2; exit 2 ;;
  esac
done

triple=x86_64-w64-mingw32
toolchain="$root/cmake/toolchains/$triple.cmake"
export CC=$triple-gcc-posix CXX=$triple-g++-posix
for tool in "$CC" "$CXX" $triple-gcc-ar-posix $triple-windres cmake ninja dpkg-source; do
  command -v "$tool" >/dev/null || { echo "windows-deps: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

# Each source package at the version of the archive's binary package that
# the Linux build installs from it.
declare -A version_of=()
key_text=""
while read -r binary source version; do
  version_of[$source]=$version
  key_text+="$source=$version"$'\n'
done < <(debian_source_of libssl-dev libcurl4-openssl-dev libutf8proc-dev libminizip-dev googletest nlohmann-json3-dev rapidjson-dev)
for source in openssl curl utf8proc minizip googletest nlohmann-json3 rapidjson; do
  [[ -n ${version_of[$source]:-} ]] || { echo "windows-deps: no version of $source" >&2; exit 1; }
done
key_text+="toolchain=$(dpkg-query -W -f='${Package}=${Version} ' g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev)"$'\n'
key_text+=$(cat "$0" "$root/scripts/lib/debian-source.sh" "$toolchain" | sha256sum)
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)

cmake_build() {  # cmake_build SOURCE BUILD PREFIX [cmake options...]
  local src=$1 build=$2 prefix=$3
  shift 3
  cmake -S "$src" -B "$build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DOSTREL_WINDOWS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_C_FLAGS="$prefix_map" -DCMAKE_CXX_FLAGS="$prefix_map" "$@" >"$build.log" 2>&1 || { tail -40 "$build.log"; return 1; }
  cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 || { tail -40 "$build.log"; return 1; }
  cmake --install "$build" >>"$build.log" 2>&1 || { tail -40 "$build.log"; return 1; }
}

# Each library in its own function, reporting its time; the source
# packages are fetched and unpacked together first, and the libraries that
# need nothing of OpenSSL build while OpenSSL and libcurl do.
timed() {  # timed NAME FUNCTION
  local name=$1 fn=$2 start=$SECONDS
  "$fn"
  echo "windows-deps: $name built in $((SECONDS - start)) s"
}

# OpenSSL: static libraries only. The paths compiled into the library (its
# configuration, engine and module folders) are the Windows defaults of
# OpenSSL's own Windows builds, folders only administrators may write, not
# this machine's prefix: a service that reads openssl.cnf from a folder any
# user can create would load what that user puts there.
build_openssl() {
  (
    cd "$work/openssl"
    ./Configure mingw64 no-shared no-module no-tests "$prefix_map" \
      --prefix="C:/Program Files/OpenSSL" --libdir=lib \
      --cross-compile-prefix=$triple- CC=gcc-posix AR=gcc-ar-posix RANLIB=gcc-ranlib-posix RC=windres \
      >"$work/openssl.log" 2>&1
    # Configure takes a folder outside the prefix only when it starts with
    # "/"; the Windows path is given to make instead.
    make -j "$jobs" build_libs OPENSSLDIR="C:/Program Files/Common Files/SSL" >>"$work/openssl.log" 2>&1
    grep -q 'OPENSSLDIR="\\"C:/Program Files/Common Files/SSL\\""' "$work/openssl.log"
  ) || { tail -40 "$work/openssl.log"; return 1; }
  mkdir -p "$prefix/include/openssl"
  cp "$work"/openssl/include/openssl/*.h "$prefix/include/openssl/"
  cp "$work/openssl/libcrypto.a" "$work/openssl/libssl.a" "$prefix/lib/"
}

# libcurl: HTTP and HTTPS over OpenSSL, with no CA bundle or path of this
# machine compiled in (the agent gives it the Windows root store).
build_curl() {
  cmake_build "$work/curl" "$work/curl-build" "$prefix" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON -DENABLE_MANUAL=OFF \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
    -DCURL_USE_SCHANNEL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_DISABLE_NTLM=ON -DENABLE_UNIX_SOCKETS=OFF
}

build_utf8proc() {
  cmake_build "$work/utf8proc" "$work/utf8proc-build" "$prefix" -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF
}

# minizip: zlib's contrib writer and reader with its Win32 file functions,
# compiled as Debian's libminizip (its autotools build needs a configure
# step that cross builds gain nothing from).
build_minizip() {
  (
    cd "$work/minizip"
    mkdir -p obj
    for f in ioapi unzip zip mztools iowin32; do
      "$CC" -O2 "$prefix_map" -c "$f.c" -o "obj/$f.o" -I/usr/$triple/include
    done
    $triple-gcc-ar-posix rcs libminizip.a obj/*.o
  ) >"$work/minizip.log" 2>&1 || { tail -40 "$work/minizip.log"; return 1; }
  mkdir -p "$prefix/include/minizip"
  cp "$work"/minizip/{zip,unzip,ioapi,iowin32,mztools,crypt}.h "$prefix/include/minizip/"
  cp "$work/minizip/libminizip.a" "$prefix/lib/"
}

build_googletest() {
  cmake_build "$work/googletest" "$work/googletest-build" "$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
}

build_nlohmann_json() {
  cmake_build "$work/nlohmann-json3" "$work/nlohmann-json-build" "$prefix" -DJSON_BuildTests=OFF -DJSON_Install=ON
}

# RapidJSON is headers only, with Debian's patches.
build_rapidjson() {
  cp -R "$work/rapidjson/include/rapidjson" "$prefix/include/"
}

build_all() {
  local prefix=$1 work=$2
  local start=$SECONDS source
  # Source paths compiled in (__FILE__) name the package, not this machine's folders.
  prefix_map="-ffile-prefix-map=$work=/usr/src/debian"
  mkdir -p "$prefix/include" "$prefix/lib"

  local -a fetches=()
  for source in openssl curl utf8proc minizip googletest nlohmann-json3 rapidjson; do
    echo "windows-deps: $source ${version_of[$source]}"
    debian_source_unpack "$source" "${version_of[$source]}" "$work/$source" &
    fetches+=($!)
  done
  local pid failed=0
  for pid in "${fetches[@]}"; do wait "$pid" || failed=1; done
  ((failed == 0)) || { echo "windows-deps: a source package could not be unpacked" >&2; return 1; }
  echo "windows-deps: sources unpacked in $((SECONDS - start)) s"

  # Both run with errexit, as background jobs (a subshell in a condition
  # would run on past a failed step).
  ( timed OpenSSL build_openssl; timed libcurl build_curl ) &
  local tls=$!
  ( timed utf8proc build_utf8proc; timed minizip build_minizip; timed googletest build_googletest
    timed nlohmann/json build_nlohmann_json; timed RapidJSON build_rapidjson ) &
  local others=$!
  failed=0
  wait "$tls" || failed=1
  wait "$others" || failed=1
  ((failed == 0)) || { echo "windows-deps: a library could not be built" >&2; return 1; }

  printf '%s' "$key_text" >"$prefix/versions.txt"
  echo "windows-deps: built in $((SECONDS - start)) s into $prefix"
}

debian_source_cached_build "$(debian_source_cache_root)/windows-deps" "$key" build_all
