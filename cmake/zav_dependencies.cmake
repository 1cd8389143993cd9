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

# ngtcp2 is linked statically where it can be: its API changes between major versions.
pkg_check_modules(NGTCP2 REQUIRED libngtcp2)
find_library(NGTCP2_STATIC_LIB NAMES libngtcp2.a REQUIRED)
add_library(zav_ngtcp2 INTERFACE)
target_include_directories(zav_ngtcp2 SYSTEM INTERFACE ${NGTCP2_INCLUDE_DIRS})
# Debian's archive is not position-independent, so it cannot go into libzav.so: the shared product
# links the distribution's shared ngtcp2 instead (tests and benchmarks keep the archive).
find_library(NGTCP2_SHARED_LIB NAMES libngtcp2.so REQUIRED)
target_link_libraries(zav_ngtcp2 INTERFACE
  $<IF:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>,${NGTCP2_SHARED_LIB},${NGTCP2_STATIC_LIB}>)

# FFmpeg: headers only; the libraries are opened with dlopen at run time by the sonames of these
# headers. The cross build compiles the loader against a directory of its own holding only the build
# machine's libavcodec, libavutil and libswscale headers (Debian's arm64 and amd64 ones are identical);
# the whole multiarch include directory would shadow the target's libc headers.
if(CMAKE_CROSSCOMPILING)
  find_path(FFMPEG_HOST_INCLUDE_DIR libavcodec/avcodec.h
    PATHS /usr/include/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu /usr/include
    NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(FFMPEG_HOST_INCLUDE_DIR AND EXISTS ${FFMPEG_HOST_INCLUDE_DIR}/libswscale/swscale.h)
    set(FFMPEG_INCLUDE_DIR ${CMAKE_BINARY_DIR}/ffmpeg-headers)
    file(MAKE_DIRECTORY ${FFMPEG_INCLUDE_DIR})
    foreach(lib libavcodec libavutil libswscale)
      file(COPY ${FFMPEG_HOST_INCLUDE_DIR}/${lib} DESTINATION ${FFMPEG_INCLUDE_DIR})
    endforeach()
  endif()
else()
  find_path(FFMPEG_INCLUDE_DIR libavcodec/avcodec.h)
endif()
add_library(zav_ffmpeg_headers INTERFACE)
if(FFMPEG_INCLUDE_DIR AND EXISTS ${FFMPEG_INCLUDE_DIR}/libswscale/swscale.h)
  set(ZAV_HAVE_FFMPEG_HEADERS ON)
  target_include_directories(zav_ffmpeg_headers SYSTEM INTERFACE ${FFMPEG_INCLUDE_DIR})
  target_compile_definitions(zav_ffmpeg_headers INTERFACE ZAV_HAVE_FFMPEG=1)
else()
  set(ZAV_HAVE_FFMPEG_HEADERS OFF)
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
