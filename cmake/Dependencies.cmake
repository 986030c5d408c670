if(WIN32)
  # Points the searches below at the mingw-w64 builds of scripts/windows-deps.
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
endif()

find_package(OpenSSL 3.0 REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
if(WIN32)
  # Boost is used for its headers only; veraro_adjust_windows_dependencies()
  # gives this target its include directory.
  add_library(Boost::headers INTERFACE IMPORTED)
else()
  find_package(Boost 1.74 REQUIRED CONFIG)
endif()
if(NOT WIN32)
  # libmnl: rtnetlink messages for the network platform
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBMNL REQUIRED IMPORTED_TARGET libmnl)
endif()
if(VERARO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
endif()

if(WIN32)
  veraro_adjust_windows_dependencies()
endif()
