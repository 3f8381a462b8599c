# Finds the host's own libraries and headers, for a build with KV_EXTERNAL_HOST:
#   korvanecore    (kvspatialindex.h ...)  as Korvane::Core
#   korvaneecmaapi (kvecmahelper.h)        as Korvane::EcmaApi
# Searched under KorvaneHost_ROOT and the usual prefixes, or given as the cache variables
# KorvaneHost_CORE_INCLUDE_DIR, KorvaneHost_CORE_LIBRARY, KorvaneHost_ECMA_INCLUDE_DIR and
# KorvaneHost_ECMA_LIBRARY.
find_path(KorvaneHost_CORE_INCLUDE_DIR kvspatialindex.h PATH_SUFFIXES korvane include/korvane)
find_path(KorvaneHost_ECMA_INCLUDE_DIR kvecmahelper.h PATH_SUFFIXES korvane include/korvane)
find_library(KorvaneHost_CORE_LIBRARY korvanecore)
find_library(KorvaneHost_ECMA_LIBRARY korvaneecmaapi)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(KorvaneHost REQUIRED_VARS
    KorvaneHost_CORE_LIBRARY KorvaneHost_CORE_INCLUDE_DIR
    KorvaneHost_ECMA_LIBRARY KorvaneHost_ECMA_INCLUDE_DIR)

if(KorvaneHost_FOUND AND NOT TARGET Korvane::Core)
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
