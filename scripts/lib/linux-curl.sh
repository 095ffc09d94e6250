#!/usr/bin/env bash
# Builds the Linux build's libcurl from Debian's own source package, as a
# static library with HTTP and HTTPS over the system's OpenSSL and nothing
# else, into a prefix cached outside the clone, and prints that prefix:
#
#   ${XDG_CACHE_HOME:-$HOME/.cache}/ostrel/linux-curl/<key>
#
# Debian's libcurl4 brings some two dozen libraries the agent never calls
# (GnuTLS, Kerberos, LDAP, SASL, SSH, RTMP, PSL, IDN, nghttp2, brotli, zstd).
# This one keeps what the agent's clients use: HTTP/1.1 and TLS through
# OpenSSL, IPv6, the threaded resolver (time-outs with CURLOPT_NOSIGNAL), and
# proxies taken from the environment (HTTP and HTTPS proxies, CONNECT, Basic
# proxy authentication). The CA bundle and folder are Debian's, as its own
# libcurl has them.
#
# The key covers the source package's version, the compiler's and OpenSSL's
# package versions and this script, so a change to any of them builds anew;
# a second run with the same key only prints the prefix. The top-level
# CMakeLists.txt runs it at configure time.
#
#   scripts/lib/linux-curl.sh [--jobs N]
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

cc=${CC:-cc}
for tool in "$cc" cmake ninja dpkg-source; do
  command -v "$tool" >/dev/null || { echo "linux-curl: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done

read -r _ source version < <(debian_source_of libcurl4-openssl-dev)
[[ $source == curl && -n $version ]] || { echo "linux-curl: no version of curl's source package" >&2; exit 1; }
key_text="curl=$version"$'\n'
key_text+="toolchain=$(dpkg-query -W -f='${Package}=${Version} ' gcc libssl-dev) $("$cc" --version | head -n 1)"$'\n'
key_text+=$(cat "$0" | sha256sum)
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)

build_curl() {
  local prefix=$1 work=$2
  local start=$SECONDS
  echo "linux-curl: libcurl $version"
  debian_source_unpack curl "$version" "$work/curl"
  # Source paths compiled in (__FILE__) name the package, not this machine's folders.
  local flags="-O2 -g -ffile-prefix-map=$work=/usr/src/debian"
  local log="$work/curl-build.log"
  {
    cmake -S "$work/curl" -B "$work/curl-build" -G Ninja -Wno-dev \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$flags" -DCMAKE_INSTALL_PREFIX="$prefix" \
      -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
      -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DPICKY_COMPILER=OFF \
      -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DENABLE_IPV6=ON -DENABLE_THREADED_RESOLVER=ON \
      -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs \
      -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
      -DCURL_USE_GSSAPI=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_ARES=OFF \
      -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_UNIX_SOCKETS=OFF -DENABLE_WEBSOCKETS=OFF \
      -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON \
      -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NETRC=ON
    cmake --build "$work/curl-build" -j "$jobs"
    cmake --install "$work/curl-build"
  } >"$log" 2>&1 || { tail -40 "$log"; return 1; }
  # What the library was built with, for a reader of the cache.
  grep -E '^-- Enabled (features|protocols|SSL backends)' "$log" >"$prefix/features.txt" || true
  printf '%s' "$key_text" >"$prefix/versions.txt"
  echo "linux-curl: built in $((SECONDS - start)) s into $prefix"
}

debian_source_cached_build "$(debian_source_cache_root)/linux-curl" "$key" build_curl
