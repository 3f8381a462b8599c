# make package: a Debian package of the installed tree (cpack -G DEB in the build folder).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvanespatialindexpro)
set(CPACK_PACKAGE_VENDOR "Korvane")
set(CPACK_PACKAGE_CONTACT "Korvane add-ons <add-ons@korvane.example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Spatial index plug-in for Korvane")
set(CPACK_PACKAGE_DESCRIPTION
    "The class KvSpatialIndexPro, an R-tree of boxes under item keys, with its script class\n\
and the Qt plug-in that registers them with the host; headers, CMake package and\n\
pkg-config file for host code that links the class.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
# Dependencies from the libraries' own needs; the stand-ins, when built, are in the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
if(NOT KV_EXTERNAL_HOST)
    set(CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}\n\
This build carries stand-ins for the host libraries korvanecore and korvaneecmaapi.")
endif()
include(CPack)
