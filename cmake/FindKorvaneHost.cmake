# Finds the host's libraries and headers as the targets
#   Korvane::Core    (korvanecore, kvspatialindex.h ...)
#   Korvane::EcmaApi (korvaneecmaapi, kvecmahelper.h)
# from the host's own CMake package KorvaneHost when it has one (the stand-ins install one),
# or else from its files, searched under KorvaneHost_ROOT, KorvaneHost_HINTS and the usual
# prefixes, or given as the cache variables KorvaneHost_CORE_INCLUDE_DIR,
# KorvaneHost_CORE_LIBRARY, KorvaneHost_ECMA_INCLUDE_DIR and KorvaneHost_ECMA_LIBRARY.
find_package(KorvaneHost CONFIG QUIET HINTS ${KorvaneHost_HINTS})
if(KorvaneHost_FOUND)
    include(FindPackageHandleStandardArgs)
    find_package_handle_standard_args(KorvaneHost CONFIG_MODE)
    return()
endif()

find_path(KorvaneHost_CORE_INCLUDE_DIR kvspatialindex.h
    HINTS ${KorvaneHost_HINTS} PATH_SUFFIXES korvane include/korvane)
find_path(KorvaneHost_ECMA_INCLUDE_DIR kvecmahelper.h
    HINTS ${KorvaneHost_HINTS} PATH_SUFFIXES korvane include/korvane)
find_library(KorvaneHost_CORE_LIBRARY korvanecore HINTS ${KorvaneHost_HINTS})
find_library(KorvaneHost_ECMA_LIBRARY korvaneecmaapi HINTS ${KorvaneHost_HINTS})

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(KorvaneHost REQUIRED_VARS
    KorvaneHost_CORE_LIBRARY KorvaneHost_CORE_INCLUDE_DIR
    KorvaneHost_ECMA_LIBRARY KorvaneHost_ECMA_INCLUDE_DIR)

if(KorvaneHost_FOUND AND NOT TARGET Korvane::Core)
    find_package(Qt5 5.15 REQUIRED COMPONENTS Core Script)
    add_library(Korvane::Core UNKNOWN IMPORTED)
    set_target_properties(Korvane::Core PROPERTIES
        IMPORTED_LOCATION ${KorvaneHost_CORE_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${KorvaneHost_CORE_INCLUDE_DIR}
        INTERFACE_LINK_LIBRARIES Qt5::Core)
    add_library(Korvane::EcmaApi UNKNOWN IMPORTED)
    set_target_properties(Korvane::EcmaApi PROPERTIES
        IMPORTED_LOCATION ${KorvaneHost_ECMA_LIBRARY}
        INTERFACE_INCLUDE_DIRECTORIES ${KorvaneHost_ECMA_INCLUDE_DIR}
        INTERFACE_LINK_LIBRARIES "Korvane::Core;Qt5::Script")
endif()
mark_as_advanced(KorvaneHost_CORE_INCLUDE_DIR KorvaneHost_CORE_LIBRARY
    KorvaneHost_ECMA_INCLUDE_DIR KorvaneHost_ECMA_LIBRARY)
