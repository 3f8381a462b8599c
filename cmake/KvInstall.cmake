# The CMake package KorvaneSpatialIndexPro (target Korvane::SpatialIndexPro) and the
# pkg-config file korvanespatialindexpro.
include(CMakePackageConfigHelpers)

install(EXPORT KorvaneSpatialIndexProTargets
    NAMESPACE Korvane::
    FILE KorvaneSpatialIndexProTargets.cmake
    DESTINATION ${KV_INSTALL_CMAKEDIR})

configure_package_config_file(cmake/KorvaneSpatialIndexProConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/KorvaneSpatialIndexProConfig.cmake
    INSTALL_DESTINATION ${KV_INSTALL_CMAKEDIR}
    PATH_VARS KV_INSTALL_PLUGINDIR)
write_basic_package_version_file(
    ${CMAKE_CURRENT_BINARY_DIR}/KorvaneSpatialIndexProConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
set(kv_config_files
    ${CMAKE_CURRENT_BINARY_DIR}/KorvaneSpatialIndexProConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/KorvaneSpatialIndexProConfigVersion.cmake)
# With a real host the package finds it again, where this build found it.
if(KV_EXTERNAL_HOST)
    list(APPEND kv_config_files ${PROJECT_SOURCE_DIR}/cmake/FindKorvaneHost.cmake)
endif()
install(FILES ${kv_config_files} DESTINATION ${KV_INSTALL_CMAKEDIR})

# pkg-config: paths relative to the file's own folder, so that the tree can be moved.
if(KV_EXTERNAL_HOST)
    set(kv_pc_host_cflags "-I${KorvaneHost_CORE_INCLUDE_DIR}")
    get_filename_component(kv_host_libdir ${KorvaneHost_CORE_LIBRARY} DIRECTORY)
    set(kv_pc_host_libs "-L${kv_host_libdir} -lkorvanecore")
else()
    set(kv_pc_host_cflags "-I\${includedir}/korvane")
    set(kv_pc_host_libs "-lkorvanecore")
endif()
file(RELATIVE_PATH kv_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" kv_pc_to_prefix "${kv_pc_to_prefix}")
configure_file(cmake/korvanespatialindexpro.pc.in korvanespatialindexpro.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvanespatialindexpro.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
