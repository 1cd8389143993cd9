find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Header-only libraries (one install serves both architectures).
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
find_path(RAPIDXML_INCLUDE_DIR rapidxml/rapidxml.hpp REQUIRED)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
add_library(zav_headers_3rdparty INTERFACE)
target_include_directories(zav_headers_3rdparty SYSTEM INTERFACE
  ${ASIO_INCLUDE_DIR} ${RAPIDXML_INCLUDE_DIR} ${RAPIDJSON_INCLUDE_DIR})
# asio picks aligned_alloc or operator new for its handler memory depending on whether a standard
# library header came before its own: files that include them in different orders would pair one
# allocation with the other release. Fix the choice for every file.
target_compile_definitions(zav_headers_3rdparty INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC)

pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SPEEXDSP REQUIRED IMPORTED_TARGET speexdsp)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)

# ngtcp2 is linked statically: its API changes between major versions, and the product must not
# depend on the soname present at run time.
pkg_check_modules(NGTCP2 REQUIRED libngtcp2)
find_library(NGTCP2_STATIC_LIB NAMES libngtcp2.a REQUIRED)
add_library(zav_ngtcp2 INTERFACE)
target_include_directories(zav_ngtcp2 SYSTEM INTERFACE ${NGTCP2_INCLUDE_DIRS})
target_link_libraries(zav_ngtcp2 INTERFACE ${NGTCP2_STATIC_LIB})

# FFmpeg: headers only; the libraries are opened with dlopen at run time by the sonames of these
# headers. The cross build leaves the loader out unless the arm64 headers are installed.
find_path(FFMPEG_INCLUDE_DIR libavcodec/avcodec.h)
if(FFMPEG_INCLUDE_DIR AND NOT CMAKE_CROSSCOMPILING)
  set(ZAV_HAVE_FFMPEG_HEADERS ON)
  add_library(zav_ffmpeg_headers INTERFACE)
  target_include_directories(zav_ffmpeg_headers SYSTEM INTERFACE ${FFMPEG_INCLUDE_DIR})
  target_compile_definitions(zav_ffmpeg_headers INTERFACE ZAV_HAVE_FFMPEG=1)
else()
  set(ZAV_HAVE_FFMPEG_HEADERS OFF)
  add_library(zav_ffmpeg_headers INTERFACE)
endif()

# SIMD: Advanced SIMD natively on AArch64, SIMDe's translation everywhere else.
add_library(zav_simd INTERFACE)
target_include_directories(zav_simd INTERFACE ${PROJECT_SOURCE_DIR})
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  find_path(SIMDE_INCLUDE_DIR simde/arm/neon.h REQUIRED)
  target_include_directories(zav_simd SYSTEM INTERFACE ${SIMDE_INCLUDE_DIR})
endif()

if(ZAV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ZAV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
