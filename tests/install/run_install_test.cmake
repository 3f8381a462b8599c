# cmake -P: the installed package as a host integrator meets it. Installs the build into a
# fresh prefix and checks the installed files; builds and runs the consumer project with the
# package found alone, after the host's own package, and through add_subdirectory, and
# checks that an unknown component fails by name; installs the source with a parent project
# (FetchContent, add_subdirectory) and builds the consumer on that; builds it with pkg-config in the one
# compiler command of the documentation; lists the installed plug-in folder with kvhost.
# Then builds the plug-in again with KV_EXTERNAL_HOST against the installed stand-ins, as
# against a real host, with an absolute plug-in folder, installs it into a second prefix
# and runs the consumer on that, and finds a host that has no CMake package from its files.
# The work folder is outside the build tree, as a real host's folders are (CMake keeps no
# run path into its own trees), and is removed on success.
cmake_minimum_required(VERSION 3.16)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
    endif()
    set(out "${out}" PARENT_SCOPE)
endfunction()

run(mktemp -d -t kvinstall.XXXXXX)
string(STRIP "${out}" WORK_DIR)
message(STATUS "work folder ${WORK_DIR}")
set(prefix ${WORK_DIR}/prefix)

# This library's components hold none of the host's files, stand-in or not.
set(own_prefix ${WORK_DIR}/own-prefix)
foreach(component runtime dev)
    run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${own_prefix} --component ${component})
endforeach()
file(GLOB_RECURSE own LIST_DIRECTORIES false RELATIVE ${own_prefix} ${own_prefix}/*)
list(FILTER own INCLUDE REGEX "korvane/kv|korvane/korvane|libkorvanecore|libkorvaneecmaapi|KorvaneHost/")
if(own)
    message(FATAL_ERROR "the library's components install host files: ${own}")
endif()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# No installed file may look into the build tree for its libraries.
file(GLOB_RECURSE installed LIST_DIRECTORIES false ${prefix}/*)
set(elf_files)
foreach(file IN LISTS installed)
    if(NOT IS_SYMLINK ${file} AND file MATCHES "\\.so(\\.[0-9]+)*$")
        list(APPEND elf_files ${file})
        run(readelf -d ${file})
        if(out MATCHES "R(UN)?PATH[^\n]*${BUILD_DIR}")
            message(FATAL_ERROR "${file} has a run path into the build tree:\n${out}")
        endif()
    endif()
endforeach()
if(NOT elf_files)
    message(FATAL_ERROR "no libraries installed in ${prefix}")
endif()

# The exported symbols are under the version node named after the soname.
run(readelf --dyn-syms --wide ${prefix}/${LIBDIR}/libkorvanespatialindexpro.so.3)
foreach(symbol qt_plugin_instance qt_plugin_query_metadata _ZTV17KvSpatialIndexPro)
    if(NOT out MATCHES " ${symbol}@@KORVANESPATIALINDEXPRO_3\n")
        message(FATAL_ERROR "${symbol} is not under the version node KORVANESPATIALINDEXPRO_3:\n${out}")
    endif()
endforeach()

# The consumer project, configured with the given case and prefix.
function(configure_consumer name case prefix)
    execute_process(COMMAND ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/${name}
        -DKV_CONSUMER_CASE=${case} -DKV_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_PREFIX_PATH=${prefix}
        -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    set(status ${status} PARENT_SCOPE)
    set(out "${out}" PARENT_SCOPE)
endfunction()
function(run_consumer name case prefix)
    configure_consumer(${name} ${case} ${prefix})
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "configuring the consumer (${case}) failed:\n${out}")
    endif()
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/${name} --parallel 4)
    run(${WORK_DIR}/${name}/kvconsumer)
    message(STATUS "${name}: ${out}")
endfunction()
run_consumer(consumer package ${prefix})
run_consumer(consumer-host-first host-first ${prefix})
run_consumer(consumer-subdir subdir ${prefix})

configure_consumer(consumer-component component ${prefix})
if(status EQUAL 0 OR NOT out MATCHES "no component Frobnicator")
    message(FATAL_ERROR "an unknown component did not fail by name:\n${out}")
endif()

# A parent project that takes the source (FetchContent without a build type of its own,
# add_subdirectory with one) under -Werror -Wall -Wextra -pedantic and installs it with its
# own files: the installed package serves a consumer.
foreach(case "fetchcontent;" "subdir;Release")
    list(GET case 0 way)
    list(GET case 1 parent_build_type)
    set(parent_prefix ${WORK_DIR}/parent-${way}-prefix)
    run(${CMAKE_COMMAND} -S ${CONSUMER_DIR}/../parent -B ${WORK_DIR}/parent-${way}
        -DKV_PARENT_WAY=${way} -DKV_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_CXX_COMPILER=${CXX}
        "-DCMAKE_BUILD_TYPE=${parent_build_type}")
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/parent-${way} --parallel 4)
    run(${CMAKE_COMMAND} --install ${WORK_DIR}/parent-${way} --prefix ${parent_prefix})
    run_consumer(parent-${way}-consumer package ${parent_prefix})
endforeach()

# pkg-config, in the one compiler command of the documentation: Qt's headers want
# position-independent code from their users, which the command says itself.
function(run_pkg_config name prefix)
    set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
    run(${PKG_CONFIG} --cflags --libs korvanespatialindexpro Qt5Script)
    separate_arguments(flags UNIX_COMMAND "${out}")
    if("-fPIC" IN_LIST flags)
        message(FATAL_ERROR "the pkg-config file gives code-generation flags: ${flags}")
    endif()
    run(${PKG_CONFIG} --variable=plugindir korvanespatialindexpro)
    string(STRIP "${out}" plugindir)
    set(plugindir ${plugindir} PARENT_SCOPE)
    # A run path to every library folder, the host's included, as for any non-system prefix.
    run(${PKG_CONFIG} --libs-only-L korvanespatialindexpro)
    separate_arguments(libdirs UNIX_COMMAND "${out}")
    list(TRANSFORM libdirs REPLACE "^-L" "-Wl,-rpath,")
    run(${PKG_CONFIG} --modversion korvanespatialindexpro)
    string(STRIP "${out}" version)
    run(${CXX} -std=c++17 -fPIC -o ${WORK_DIR}/${name} ${CONSUMER_DIR}/consumer.cpp
        -DKV_CONSUMER_SCRIPT "-DKV_PLUGIN_DIR=\"${plugindir}\"" "-DKV_PACKAGE_VERSION=\"${version}\""
        ${flags} ${libdirs})
    run(${WORK_DIR}/${name})
    message(STATUS "${name}: ${out}")
endfunction()
run_pkg_config(kvconsumer-pc ${prefix})
get_filename_component(expected ${PLUGINDIR} ABSOLUTE BASE_DIR ${prefix})
get_filename_component(plugindir ${plugindir} REALPATH)
if(NOT plugindir STREQUAL expected)
    message(FATAL_ERROR "pkg-config gives the plug-in folder ${plugindir}, not ${expected}")
endif()

# The stand-in host finds the plug-in once in the installed folder.
run(${KVHOST} --plugins ${expected} --describe)
string(REGEX MATCHALL "SPATIALINDEXPRO" ids "${out}")
list(LENGTH ids count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "kvhost described the plug-in ${count} times:\n${out}")
endif()

# The plug-in alone against the installed stand-ins, found as a real host is, with the
# plug-in folder outside the prefix.
set(abs_plugindir ${WORK_DIR}/host-plugins)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/external-build
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DBUILD_TESTING=OFF
    -DKV_EXTERNAL_HOST=ON -DKorvaneHost_ROOT=${prefix} -DKV_INSTALL_PLUGINDIR=${abs_plugindir})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/external-build --parallel 4 --target korvanespatialindexpro)
set(external_prefix ${WORK_DIR}/external-prefix)
run(${CMAKE_COMMAND} --install ${WORK_DIR}/external-build --prefix ${external_prefix})
if(EXISTS ${external_prefix}/${LIBDIR}/libkorvanecore.so)
    message(FATAL_ERROR "a build against a real host installed the stand-ins")
endif()
# Only the library's own prefix is named: its package finds the host where the build did.
run_consumer(external-consumer package ${external_prefix})
run_pkg_config(external-consumer-pc ${external_prefix})
if(NOT plugindir STREQUAL abs_plugindir)
    message(FATAL_ERROR "pkg-config gives the plug-in folder ${plugindir}, not ${abs_plugindir}")
endif()

# A host that installs no CMake package, only its headers and libraries: found from its
# files. Configured only; the build above is the same library.
set(file_host ${WORK_DIR}/file-host)
file(GLOB host_libraries ${prefix}/${LIBDIR}/libkorvane*)
file(COPY ${host_libraries} DESTINATION ${file_host}/${LIBDIR})
file(COPY ${prefix}/include/korvane DESTINATION ${file_host}/include)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/file-host-build
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DBUILD_TESTING=OFF
    -DKV_EXTERNAL_HOST=ON -DKorvaneHost_ROOT=${file_host})
if(NOT out MATCHES "Found KorvaneHost: ${file_host}/${LIBDIR}/libkorvanecore.so")
    message(FATAL_ERROR "the host was not found from its files in ${file_host}:\n${out}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
