# make package: Debian packages of the installed tree (cpack in the build folder), one per
# install component, in Debian's shape:
#   libkorvanespatialindexpro<soversion>  the library and the plug-in folder's link
#   libkorvanespatialindexpro-dev         headers, CMake package, pkg-config file, .so link
# and, when the stand-in host is built, packages that say they are stand-ins and that a
# real host's packages replace:
#   libkorvanecore1, libkorvaneecmaapi1, korvane-host-standin-dev
# Each has its copyright file and changelog; binaries are stripped, with their debug
# symbols in -dbgsym packages; ldconfig runs by trigger. The library packages are
# Multi-Arch: same, so are their -dev packages (every shared file is the same on each
# architecture); the library's symbols file is checked against packaging/<package>.symbols.
set(kv_soversion ${PROJECT_VERSION_MAJOR})
set(kv_deb_runtime libkorvanespatialindexpro${kv_soversion})
set(kv_deb_dev libkorvanespatialindexpro-dev)
set(kv_deb_host_core libkorvanecore1)
set(kv_deb_host_ecmaapi libkorvaneecmaapi1)
set(kv_deb_host_dev korvane-host-standin-dev)
set(kv_version ${PROJECT_VERSION})
set(kv_host_version ${KV_HOST_STANDIN_VERSION})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvanespatialindexpro)
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_CONTACT "Korvane add-ons <add-ons@korvane.example.com>")
# CPack puts any summary but its default above each package's description; the
# descriptions below begin with their own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE korvanespatialindexpro)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The packages' own libraries, which no installed package has yet; named in Depends below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# CPack calls ldconfig from maintainer scripts; the packages use the trigger instead.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/KvDebFinish.cmake)
set(kv_doc_files ${PROJECT_SOURCE_DIR}/packaging/copyright
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
set(kv_triggers ${PROJECT_SOURCE_DIR}/packaging/triggers)

set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${kv_deb_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${kv_triggers})
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Spatial index plug-in for Korvane
The class KvSpatialIndexPro, an R-tree of boxes under item keys, with its
script class and the Qt plug-in that registers them with the Korvane host.
One shared library is both the plug-in and the library that host code links;
the host's plug-in folder holds a link to it.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${kv_deb_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The CMake package finds Qt Core and Script, which the library's targets name.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${kv_deb_runtime} (>= ${kv_version}), qtbase5-dev (>= 5.15), qtscript5-dev (>= 5.15)")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Spatial index plug-in for Korvane - development files
Headers, CMake package (KorvaneSpatialIndexPro, target
Korvane::SpatialIndexPro) and pkg-config file for host code that links the
class KvSpatialIndexPro.")

if(KV_EXTERNAL_HOST)
    # dpkg-shlibdeps names the packages of a host installed by dpkg; a host installed
    # otherwise is searched where this build found it, and its packages are named here.
    get_target_property(kv_host_library Korvane::Core LOCATION)
    get_filename_component(kv_host_libdir "${kv_host_library}" DIRECTORY)
    list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${kv_host_libdir})
    set(KV_DEB_HOST_DEPENDS "" CACHE STRING
        "Dependency of the runtime package on the host's library packages that dpkg does not know")
    set(KV_DEB_HOST_DEV_DEPENDS "" CACHE STRING
        "Dependency of the -dev package on the host's development package, for example \"korvane-dev (>= 5)\"")
    if(KV_DEB_HOST_DEPENDS)
        set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${KV_DEB_HOST_DEPENDS}")
    endif()
    if(KV_DEB_HOST_DEV_DEPENDS)
        string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", ${KV_DEB_HOST_DEV_DEPENDS}")
    endif()
else()
    list(APPEND CPACK_COMPONENTS_ALL host_core host_ecmaapi host_dev)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS
        "${kv_deb_host_core} (>= ${kv_host_version}), ${kv_deb_host_ecmaapi} (>= ${kv_host_version})")
    string(APPEND CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ", ${kv_deb_host_dev} (>= ${kv_host_version})")
    set(kv_standin_note "This is not Korvane: it is a stand-in, built with korvanespatialindexpro
for building and testing without the host. A real Korvane host's packages
replace it.")

    set(CPACK_DEBIAN_HOST_CORE_PACKAGE_NAME ${kv_deb_host_core})
    set(CPACK_DEBIAN_HOST_CORE_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_HOST_CORE_PACKAGE_CONTROL_EXTRA ${kv_triggers})
    set(CPACK_DEBIAN_HOST_CORE_DESCRIPTION "Stand-in for the Korvane host's core library
The library korvanecore with the host classes that the spatial index plug-in
builds on.
${kv_standin_note}")

    set(CPACK_DEBIAN_HOST_ECMAAPI_PACKAGE_NAME ${kv_deb_host_ecmaapi})
    set(CPACK_DEBIAN_HOST_ECMAAPI_PACKAGE_SECTION libs)
    set(CPACK_DEBIAN_HOST_ECMAAPI_PACKAGE_CONTROL_EXTRA ${kv_triggers})
    set(CPACK_DEBIAN_HOST_ECMAAPI_PACKAGE_DEPENDS "${kv_deb_host_core} (>= ${kv_host_version})")
    set(CPACK_DEBIAN_HOST_ECMAAPI_DESCRIPTION "Stand-in for the Korvane host's script API library
The library korvaneecmaapi, the host's helpers for script classes, with a
small script host.
${kv_standin_note}")

    set(CPACK_DEBIAN_HOST_DEV_PACKAGE_NAME ${kv_deb_host_dev})
    set(CPACK_DEBIAN_HOST_DEV_PACKAGE_SECTION libdevel)
    set(CPACK_DEBIAN_HOST_DEV_PACKAGE_DEPENDS
        "${kv_deb_host_core} (>= ${kv_host_version}), ${kv_deb_host_ecmaapi} (>= ${kv_host_version}), qtbase5-dev (>= 5.15), qtscript5-dev (>= 5.15)")
    set(CPACK_DEBIAN_HOST_DEV_DESCRIPTION "Stand-in for the Korvane host's development files
Headers of korvanecore and korvaneecmaapi and the CMake package KorvaneHost
(targets Korvane::Core and Korvane::EcmaApi).
${kv_standin_note}")
endif()

# For the post-build step (cmake/KvDebFinish.cmake): the stand-ins' version, the
# Multi-Arch packages and the symbols files.
set(CPACK_KV_SOURCE_VERSION ${kv_version})
set(CPACK_KV_MULTIARCH_SAME ${kv_deb_runtime} ${kv_deb_dev})
set(CPACK_KV_SYMBOLS_CHECKED ${kv_deb_runtime})
set(CPACK_KV_SYMBOLS_TEMPLATE_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(CPACK_KV_DEV_OF_${kv_deb_runtime} ${kv_deb_dev})
set(CPACK_KV_DEV_OF_${kv_deb_host_core} ${kv_deb_host_dev})
set(CPACK_KV_DEV_OF_${kv_deb_host_ecmaapi} ${kv_deb_host_dev})
if(NOT KV_EXTERNAL_HOST)
    set(CPACK_KV_HOST_PACKAGES ${kv_deb_host_core} ${kv_deb_host_ecmaapi} ${kv_deb_host_dev})
    set(CPACK_KV_HOST_VERSION ${kv_host_version})
    list(APPEND CPACK_KV_MULTIARCH_SAME ${kv_deb_host_core} ${kv_deb_host_ecmaapi} ${kv_deb_host_dev})
endif()
# The engine's arithmetic needs SSE2 where the architecture's baseline lacks it (i386): said
# the Debian way, and checked by the library when it is loaded.
get_property(kv_fp_options GLOBAL PROPERTY KV_ENGINE_FP_OPTIONS)
if("-msse2" IN_LIST kv_fp_options)
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_PREDEPENDS "sse2-support")
endif()

# Each package's /usr/share/doc: the machine-readable copyright file and the changelog.
if(KV_PACKAGE)
    configure_file(packaging/changelog.in packaging/changelog @ONLY)
    execute_process(COMMAND gzip -9nc ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
        OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
        RESULT_VARIABLE kv_status)
    if(NOT kv_status EQUAL 0)
        message(FATAL_ERROR "gzip failed on the package changelog")
    endif()
    foreach(component IN LISTS CPACK_COMPONENTS_ALL)
        string(TOUPPER ${component} kv_upper)
        set(kv_package_name ${CPACK_DEBIAN_${kv_upper}_PACKAGE_NAME})
        install(FILES ${kv_doc_files}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${kv_package_name}
            COMPONENT ${component})
        # lintian's overrides, each with its reason, where a package has any.
        set(kv_overrides ${PROJECT_SOURCE_DIR}/packaging/lintian/${kv_package_name})
        if(EXISTS ${kv_overrides})
            install(FILES ${kv_overrides}
                DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
                COMPONENT ${component})
        endif()
    endforeach()
endif()

include(CPack)
