# The CMake package KorvaneSpatialIndexPro (target Korvane::SpatialIndexPro) and the
# pkg-config file korvanespatialindexpro, both in the component dev.
include(CMakePackageConfigHelpers)

install(EXPORT KorvaneSpatialIndexProTargets
    NAMESPACE Korvane::
    FILE KorvaneSpatialIndexProTargets.cmake
    DESTINATION ${KV_INSTALL_CMAKEDIR}
    COMPONENT dev)

# The package finds the host again where this build found it, a real host's or the
# stand-ins' (installed in the same prefix).
set(kv_host_hints)
if(KV_EXTERNAL_HOST)
    foreach(hint KorvaneHost_DIR KorvaneHost_CORE_INCLUDE_DIR KorvaneHost_ECMA_INCLUDE_DIR)
        if(${hint})
            list(APPEND kv_host_hints "\"${${hint}}\"")
        endif()
    endforeach()
    foreach(library KorvaneHost_CORE_LIBRARY KorvaneHost_ECMA_LIBRARY)
        if(${library})
            get_filename_component(kv_dir ${${library}} DIRECTORY)
            list(APPEND kv_host_hints "\"${kv_dir}\"")
        endif()
    endforeach()
endif()
string(REPLACE ";" " " kv_host_hints "${kv_host_hints}")
configure_package_config_file(cmake/KorvaneSpatialIndexProConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/KorvaneSpatialIndexProConfig.cmake
    INSTALL_DESTINATION ${KV_INSTALL_CMAKEDIR}
    PATH_VARS KV_INSTALL_PLUGINDIR)
write_basic_package_version_file(
    ${CMAKE_CURRENT_BINARY_DIR}/KorvaneSpatialIndexProConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${CMAKE_CURRENT_BINARY_DIR}/KorvaneSpatialIndexProConfig.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/KorvaneSpatialIndexProConfigVersion.cmake
    ${PROJECT_SOURCE_DIR}/cmake/FindKorvaneHost.cmake
    DESTINATION ${KV_INSTALL_CMAKEDIR}
    COMPONENT dev)

# pkg-config: paths relative to the file's own folder, so that the tree can be moved; the
# host's headers and library where the host is, its own or the stand-ins' in this prefix.
if(KV_EXTERNAL_HOST)
    set(kv_pc_host_cflags
        "$<$<BOOL:$<TARGET_PROPERTY:Korvane::Core,INTERFACE_INCLUDE_DIRECTORIES>>:-I$<JOIN:$<TARGET_PROPERTY:Korvane::Core,INTERFACE_INCLUDE_DIRECTORIES>, -I>>")
    set(kv_pc_host_libs "-L$<TARGET_LINKER_FILE_DIR:Korvane::Core> -lkorvanecore")
else()
    set(kv_pc_host_cflags "-I\${includedir}/korvane")
    set(kv_pc_host_libs "-lkorvanecore")
endif()
file(RELATIVE_PATH kv_pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" kv_pc_to_prefix "${kv_pc_to_prefix}")
if(IS_ABSOLUTE "${KV_INSTALL_PLUGINDIR}")
    set(kv_pc_plugindir "${KV_INSTALL_PLUGINDIR}")
else()
    set(kv_pc_plugindir "\${prefix}/${KV_INSTALL_PLUGINDIR}")
endif()
configure_file(cmake/korvanespatialindexpro.pc.in korvanespatialindexpro.pc.in @ONLY)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/korvanespatialindexpro.pc
    INPUT ${CMAKE_CURRENT_BINARY_DIR}/korvanespatialindexpro.pc.in)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvanespatialindexpro.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
