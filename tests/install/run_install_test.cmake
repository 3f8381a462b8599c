# cmake -P: installs the build into a fresh prefix, checks the installed files, builds and
# runs the consumer project with find_package and with pkg-config, and lists the installed
# plug-in folder with kvhost. Then builds the plug-in again with KV_EXTERNAL_HOST against
# the installed stand-ins, as against a real host, installs it into a second prefix and
# runs the consumer on that. The work folder is outside the build tree, as a real host's
# folders are (CMake keeps no run path into its own trees), and is removed on success.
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

# find_package(KorvaneSpatialIndexPro CONFIG) and the imported target.
function(run_consumer name prefix)
    run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/${name}
        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/${name})
    run(${WORK_DIR}/${name}/kvconsumer)
    message(STATUS "${name}: ${out}")
endfunction()
run_consumer(consumer ${prefix})

# pkg-config, in one compiler call.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG} --cflags --libs korvanespatialindexpro Qt5Script)
separate_arguments(flags UNIX_COMMAND "${out}")
run(${PKG_CONFIG} --variable=plugindir korvanespatialindexpro)
string(STRIP "${out}" plugindir)
run(${PKG_CONFIG} --variable=libdir korvanespatialindexpro)
string(STRIP "${out}" libdir)
run(${PKG_CONFIG} --modversion korvanespatialindexpro)
string(STRIP "${out}" version)
run(${CXX} -std=c++17 -o ${WORK_DIR}/kvconsumer-pc ${CONSUMER_DIR}/consumer.cpp
    "-DKV_PLUGIN_DIR=\"${plugindir}\"" "-DKV_PACKAGE_VERSION=\"${version}\""
    ${flags} -Wl,-rpath,${libdir})
run(${WORK_DIR}/kvconsumer-pc)
message(STATUS "pkg-config: ${out}")

# The stand-in host finds the plug-in once in the installed folder.
get_filename_component(plugindir ${PLUGINDIR} ABSOLUTE BASE_DIR ${prefix})
run(${KVHOST} --plugins ${plugindir} --describe)
string(REGEX MATCHALL "SPATIALINDEXPRO" ids "${out}")
list(LENGTH ids count)
if(NOT count EQUAL 1)
    message(FATAL_ERROR "kvhost described the plug-in ${count} times:\n${out}")
endif()

# The plug-in alone against the installed stand-ins, found as a real host is.
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/external-build
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DBUILD_TESTING=OFF
    -DKV_EXTERNAL_HOST=ON -DKorvaneHost_ROOT=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/external-build --parallel 4 --target korvanespatialindexpro)
run(${CMAKE_COMMAND} --install ${WORK_DIR}/external-build --prefix ${WORK_DIR}/external-prefix)
if(EXISTS ${WORK_DIR}/external-prefix/${LIBDIR}/libkorvanecore.so)
    message(FATAL_ERROR "a build against a real host installed the stand-ins")
endif()
run_consumer(external-consumer ${WORK_DIR}/external-prefix)

file(REMOVE_RECURSE ${WORK_DIR})
