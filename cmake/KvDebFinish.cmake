# CPack post-build step on each package it made, which is unpacked and built again:
# - CPack's postinst and postrm only call ldconfig; a package with a triggers file asks dpkg
#   for the same once per run, so the scripts go.
# - CPack's -dbgsym packages list absolute staging paths in md5sums and have no documents;
#   they get the sums of their files and, as Debian's own, their package's documents by a
#   link to its folder.
# - The stand-ins' packages get their libraries' own version (CPACK_KV_HOST_VERSION) and
#   the library packages and their -dev packages "Multi-Arch: same" (CPack has no field
#   for either).
# - Binaries lose their .comment section (compiler versions), as dh_strip does.
# - Each package with a shared library gets a symbols file (dpkg-gensymbols); that of
#   CPACK_KV_SYMBOLS_CHECKED must match packaging/<package>.symbols, so that a removed or
#   an added symbol fails the build until the file says so.
# In: CPACK_PACKAGE_FILES, from CPack; CPACK_KV_* from cmake/KvPackage.cmake.
find_program(kv_dpkg_deb dpkg-deb REQUIRED)
find_program(kv_md5sum md5sum REQUIRED)
find_program(kv_objcopy objcopy REQUIRED)
find_program(kv_gensymbols dpkg-gensymbols REQUIRED)

function(kv_run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
    endif()
    set(out "${out}" PARENT_SCOPE)
endfunction()

# The symbol names (with their version node) of a symbols file.
function(kv_symbol_names file result)
    file(STRINGS "${file}" lines REGEX "^ ")
    list(TRANSFORM lines REPLACE "^ ([^ ]+) .*$" "\\1")
    set(${result} ${lines} PARENT_SCOPE)
endfunction()

foreach(kv_package IN LISTS CPACK_PACKAGE_FILES)
    set(kv_dir "${kv_package}.d")
    file(REMOVE_RECURSE "${kv_dir}")
    kv_run(${kv_dpkg_deb} --raw-extract "${kv_package}" "${kv_dir}")
    kv_run(${kv_dpkg_deb} --field "${kv_package}" Package)
    string(STRIP "${out}" kv_name)
    string(REGEX REPLACE "-dbgsym$" "" kv_main "${kv_name}")

    file(READ "${kv_dir}/DEBIAN/control" kv_control)
    set(kv_version ${CPACK_KV_SOURCE_VERSION})
    if(kv_main IN_LIST CPACK_KV_HOST_PACKAGES)
        set(kv_version ${CPACK_KV_HOST_VERSION})
        string(REPLACE "\nVersion: ${CPACK_KV_SOURCE_VERSION}\n" "\nVersion: ${CPACK_KV_HOST_VERSION}\n"
            kv_control "${kv_control}")
        string(REPLACE "(= ${CPACK_KV_SOURCE_VERSION})" "(= ${CPACK_KV_HOST_VERSION})"
            kv_control "${kv_control}")
        string(REGEX REPLACE "\nSource: ([^\n]*)\n" "\nSource: \\1 (${CPACK_KV_SOURCE_VERSION})\n"
            kv_control "${kv_control}")
        if(EXISTS "${kv_dir}/DEBIAN/shlibs")
            file(READ "${kv_dir}/DEBIAN/shlibs" kv_shlibs)
            string(REPLACE "${CPACK_KV_SOURCE_VERSION}" "${CPACK_KV_HOST_VERSION}" kv_shlibs "${kv_shlibs}")
            file(WRITE "${kv_dir}/DEBIAN/shlibs" "${kv_shlibs}")
        endif()
    endif()
    if(kv_main IN_LIST CPACK_KV_MULTIARCH_SAME AND NOT kv_control MATCHES "\nMulti-Arch:")
        string(REGEX REPLACE "(Architecture: [^\n]*\n)" "\\1Multi-Arch: same\n"
            kv_control "${kv_control}")
    endif()
    file(WRITE "${kv_dir}/DEBIAN/control" "${kv_control}")

    if(EXISTS "${kv_dir}/DEBIAN/triggers")
        foreach(kv_script postinst postrm)
            set(kv_file "${kv_dir}/DEBIAN/${kv_script}")
            if(EXISTS "${kv_file}")
                file(STRINGS "${kv_file}" kv_lines REGEX "^[^#]")
                list(FILTER kv_lines EXCLUDE REGEX "^[ \t]*(set -e|ldconfig|fi|exit 0)?[ \t]*$|^if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then$")
                if(kv_lines)
                    message(FATAL_ERROR "${kv_file} does more than call ldconfig: ${kv_lines}")
                endif()
                file(REMOVE "${kv_file}")
            endif()
        endforeach()
    endif()

    if(kv_package MATCHES "\\.ddeb$")
        file(MAKE_DIRECTORY "${kv_dir}/usr/share/doc")
        file(CREATE_LINK "${kv_main}" "${kv_dir}/usr/share/doc/${kv_name}" SYMBOLIC)
    else()
        file(GLOB_RECURSE kv_libraries LIST_DIRECTORIES false "${kv_dir}/usr/lib/*.so*")
        foreach(kv_library IN LISTS kv_libraries)
            if(NOT IS_SYMLINK "${kv_library}")
                kv_run(${kv_objcopy} --remove-section=.comment "${kv_library}")
            endif()
        endforeach()
        if(EXISTS "${kv_dir}/DEBIAN/shlibs")
            set(kv_check -c0)
            set(kv_template "${CPACK_KV_SYMBOLS_TEMPLATE_DIR}/${kv_name}.symbols")
            if(kv_name IN_LIST CPACK_KV_SYMBOLS_CHECKED AND EXISTS "${kv_template}")
                set(kv_check -c4 -I${kv_template})
                # dpkg-gensymbols keeps a listed symbol of the version being built even when
                # it is gone: what the library exports is compared with the list first.
                kv_run(${kv_gensymbols} -q -p${kv_name} -P${kv_dir} -v${kv_version}
                    -O${kv_dir}.exported -c0)
                kv_symbol_names("${kv_dir}.exported" kv_exported)
                kv_symbol_names("${kv_template}" kv_listed)
                file(REMOVE "${kv_dir}.exported")
                list(REMOVE_ITEM kv_listed ${kv_exported})
                if(kv_listed)
                    message(FATAL_ERROR "${kv_name} no longer exports symbols of ${kv_template}: "
                        "${kv_listed}\nA removed symbol needs a new soname.")
                endif()
            endif()
            execute_process(COMMAND ${kv_gensymbols} -q -p${kv_name} -P${kv_dir}
                    -v${kv_version} -O${kv_dir}/DEBIAN/symbols ${kv_check}
                WORKING_DIRECTORY "${kv_dir}"
                RESULT_VARIABLE kv_status OUTPUT_VARIABLE out ERROR_VARIABLE out)
            if(NOT kv_status EQUAL 0)
                message(FATAL_ERROR "The symbols of ${kv_name} differ from ${kv_template}:\n${out}\n"
                    "A removed symbol needs a new soname; an added one goes into the file with "
                    "the version that adds it.")
            endif()
            # The -dev package whose version a build against the library asks for.
            file(READ "${kv_dir}/DEBIAN/symbols" kv_symbols)
            set(kv_dev "${CPACK_KV_DEV_OF_${kv_name}}")
            if(kv_dev AND NOT kv_symbols MATCHES "Build-Depends-Package")
                string(FIND "${kv_symbols}" "\n" kv_end)
                math(EXPR kv_end "${kv_end} + 1")
                string(SUBSTRING "${kv_symbols}" 0 ${kv_end} kv_first)
                string(SUBSTRING "${kv_symbols}" ${kv_end} -1 kv_rest)
                set(kv_symbols "${kv_first}* Build-Depends-Package: ${kv_dev}\n${kv_rest}")
                file(WRITE "${kv_dir}/DEBIAN/symbols" "${kv_symbols}")
            endif()
            if(kv_name IN_LIST CPACK_KV_SYMBOLS_CHECKED AND NOT EXISTS "${kv_template}")
                message(FATAL_ERROR "No ${kv_template}: the symbols are in ${kv_dir}/DEBIAN/symbols")
            endif()
        endif()
    endif()
    # The sums of the files as they are now, in a fixed order.
    file(GLOB_RECURSE kv_files LIST_DIRECTORIES false RELATIVE "${kv_dir}" "${kv_dir}/usr/*")
    set(kv_sum_files)
    foreach(kv_file IN LISTS kv_files)
        if(NOT IS_SYMLINK "${kv_dir}/${kv_file}")
            list(APPEND kv_sum_files "${kv_file}")
        endif()
    endforeach()
    list(SORT kv_sum_files)
    kv_run(${CMAKE_COMMAND} -E chdir "${kv_dir}" ${kv_md5sum} ${kv_sum_files})
    file(WRITE "${kv_dir}/DEBIAN/md5sums" "${out}")

    kv_run(${kv_dpkg_deb} --root-owner-group -Zxz --build "${kv_dir}" "${kv_package}")
    file(REMOVE_RECURSE "${kv_dir}")
endforeach()
