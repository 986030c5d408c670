# Values fixed when the executables are built. They are identical in every
# executable of one package and are reported by --build-info.
#
# The defaults are the development key pair: its private half lives only in
# testbed/keys and is for the test bench. A release build sets its own key.
set(VERARO_ACCESS_PUBLIC_KEY "9TmSihZBxpTgk9L3QNTWlHNFeOw2fRDXV+VWdwptqNg=" CACHE STRING
    "Standard Base64 of the 32-byte Ed25519 key that verifies access profiles")
set(VERARO_ACCESS_KEY_ID "veraro-dev-2026-k01" CACHE STRING
    "Identifier (19 characters) of the access-profile signing key")
set(VERARO_ACCESS_CHANNEL "dev" CACHE STRING "Access channel that profiles must name")
set(VERARO_DEFAULT_IDENTITY_ISSUER "https://id.veraro.invalid" CACHE STRING
    "Identity issuer assumed for configurations that name none")
# The published SHA-256 of the Wintun 0.14.1 DLL for AMD64 that the package
# ships; the service loads no other wintun.dll.
set(VERARO_WINTUN_SHA256 "e5da8447dc2c320edc0fc52fa01885c103de8c118481f683643cacc3220dafce"
    CACHE STRING "SHA-256 (64 lower-case hex digits) of the wintun.dll the service loads")
set(VERARO_SOURCE_REVISION "" CACHE STRING
    "Source revision (40 lower-case hex digits); empty = taken from git")
set(VERARO_SOURCE_ARCHIVE_SHA256 "" CACHE STRING
    "SHA-256 of the source archive (64 lower-case hex digits); empty = zeros")

if(VERARO_SOURCE_REVISION STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
      WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
      OUTPUT_VARIABLE _veraro_rev OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _veraro_rev_rc ERROR_QUIET)
    if(_veraro_rev_rc EQUAL 0 AND _veraro_rev MATCHES "^[0-9a-f]+$")
      set(_veraro_source_revision "${_veraro_rev}")
    endif()
  endif()
  if(NOT DEFINED _veraro_source_revision)
    string(REPEAT "0" 40 _veraro_source_revision)
  endif()
else()
  set(_veraro_source_revision "${VERARO_SOURCE_REVISION}")
endif()

if(VERARO_SOURCE_ARCHIVE_SHA256 STREQUAL "")
  string(REPEAT "0" 64 _veraro_source_archive_sha256)
else()
  set(_veraro_source_archive_sha256 "${VERARO_SOURCE_ARCHIVE_SHA256}")
endif()

foreach(_check IN ITEMS
    "VERARO_ACCESS_PUBLIC_KEY|^[A-Za-z0-9+/]+=*$|${VERARO_ACCESS_PUBLIC_KEY}"
    "VERARO_ACCESS_CHANNEL|^[a-z0-9-]*$|${VERARO_ACCESS_CHANNEL}"
    "VERARO_WINTUN_SHA256|^[0-9a-f]+$|${VERARO_WINTUN_SHA256}"
    "VERARO_SOURCE_REVISION|^[0-9a-f]+$|${_veraro_source_revision}"
    "VERARO_SOURCE_ARCHIVE_SHA256|^[0-9a-f]+$|${_veraro_source_archive_sha256}")
  string(REPLACE "|" ";" _parts "${_check}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _pattern)
  list(GET _parts 2 _value)
  if(NOT _value MATCHES "${_pattern}")
    message(FATAL_ERROR "${_name} has an unexpected form: '${_value}'")
  endif()
endforeach()
string(LENGTH "${VERARO_WINTUN_SHA256}" _veraro_wintun_digest_length)
if(NOT _veraro_wintun_digest_length EQUAL 64)
  message(FATAL_ERROR "VERARO_WINTUN_SHA256 is not 64 hexadecimal digits: '${VERARO_WINTUN_SHA256}'")
endif()

set(VERARO_CORE_VERSION "0.4.7")
set(VERARO_INSTALLER_VERSION "0.4.7.0")
set(VERARO_TOOLCHAIN "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
if(WIN32)
  set(VERARO_OS "windows")
else()
  set(VERARO_OS "linux")
endif()
set(VERARO_ARCHITECTURE "amd64")
