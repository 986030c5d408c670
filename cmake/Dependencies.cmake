if(WIN32)
  # Points the searches below at the mingw-w64 builds of scripts/windows-deps.
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
endif()

find_package(OpenSSL 3.0 REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Boost 1.74 REQUIRED CONFIG)
if(VERARO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
endif()

if(WIN32)
  veraro_adjust_windows_dependencies()
endif()
