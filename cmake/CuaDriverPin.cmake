# Writes the pinned driver's manifest as a source file: the SHA-256 of the
# two driver executables as built (or of OSTREL_CUA_DRIVER_SHA256, "driver
# digest:tree digest", for a build that ships another driver).
#   cmake -DDRIVER=... -DTREE=... [-DPINNED=a:b] -DOUTPUT=... -P CuaDriverPin.cmake
if(PINNED)
  string(REPLACE ":" ";" PINNED "${PINNED}")
  list(LENGTH PINNED count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "OSTREL_CUA_DRIVER_SHA256 is \"<cua-driver.exe digest>:<cua-driver-uia.exe digest>\"")
  endif()
  list(GET PINNED 0 driver_sha256)
  list(GET PINNED 1 tree_sha256)
else()
  file(SHA256 "${DRIVER}" driver_sha256)
  file(SHA256 "${TREE}" tree_sha256)
endif()
string(TOLOWER "${driver_sha256}" driver_sha256)
string(TOLOWER "${tree_sha256}" tree_sha256)
set(manifest "{\"available\":true,\"executables\":{\"cua-driver-uia.exe\":{\"sha256\":\"${tree_sha256}\"},\"cua-driver.exe\":{\"sha256\":\"${driver_sha256}\"}},\"schema_version\":1,\"version\":\"0.51.5-ostrel.1\"}")
set(text "// Written by the build (cmake/CuaDriverPin.cmake) from the driver it ships.
#include \"cua_driver/driver_pin.hpp\"

namespace ostrel::service::cua_driver {
const std::string_view kDriverPinManifest = R\"(${manifest})\";
}  // namespace ostrel::service::cua_driver
")
# Rewritten only when it changes, so an unchanged driver rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
