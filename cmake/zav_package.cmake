# Installation: libzav.so (SONAME libzav.so.<major>), the public headers, zav.pc and the CMake package
# with the imported target zav::zav. Nothing else is installed: the subsystem libraries are linked
# into libzav.so and their headers are internal. Both zav.pc and the CMake files locate the prefix
# from where they were installed, so `cmake --install <build> --prefix <dir>` gives a working tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(NOT TARGET zav)
  return()
endif()

install(TARGETS zav EXPORT zavTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/zav DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

set(zav_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zav)
install(EXPORT zavTargets NAMESPACE zav:: DESTINATION ${zav_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zavConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/zavConfig.cmake INSTALL_DESTINATION ${zav_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/zavConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/zavConfig.cmake ${PROJECT_BINARY_DIR}/package/zavConfigVersion.cmake
  DESTINATION ${zav_cmake_dir})

# The prefix as seen from the .pc file's own directory, so the prefix may change at install time.
file(RELATIVE_PATH zav_pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" zav_pc_to_prefix "${zav_pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zav.pc.in ${PROJECT_BINARY_DIR}/package/zav.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/zav.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
