# CPack post-build step on each package it made, which is unpacked and built again:
# - CPack's postinst and postrm only call ldconfig; a package with a triggers file asks dpkg
#   for the same once per run, so the scripts go.
# - CPack's -dbgsym packages list absolute staging paths in md5sums and have no documents;
#   they get the sums of their files and, as Debian's own, their package's documents by a
#   link to its folder.
# In: CPACK_PACKAGE_FILES, from CPack.
find_program(kv_dpkg_deb dpkg-deb REQUIRED)
find_program(kv_md5sum md5sum REQUIRED)

function(kv_run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
    endif()
    set(out "${out}" PARENT_SCOPE)
endfunction()

foreach(kv_package IN LISTS CPACK_PACKAGE_FILES)
    set(kv_dir "${kv_package}.d")
    file(REMOVE_RECURSE "${kv_dir}")
    kv_run(${kv_dpkg_deb} --raw-extract "${kv_package}" "${kv_dir}")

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
        kv_run(${kv_dpkg_deb} --field "${kv_package}" Package)
        string(STRIP "${out}" kv_name)
        string(REGEX REPLACE "-dbgsym$" "" kv_main "${kv_name}")
        file(MAKE_DIRECTORY "${kv_dir}/usr/share/doc")
        file(CREATE_LINK "${kv_main}" "${kv_dir}/usr/share/doc/${kv_name}" SYMBOLIC)
        file(GLOB_RECURSE kv_files LIST_DIRECTORIES false RELATIVE "${kv_dir}" "${kv_dir}/usr/*")
        list(FILTER kv_files INCLUDE REGEX "\\.debug$")
        list(SORT kv_files)
        kv_run(${CMAKE_COMMAND} -E chdir "${kv_dir}" ${kv_md5sum} ${kv_files})
        file(WRITE "${kv_dir}/DEBIAN/md5sums" "${out}")
    endif()

    kv_run(${kv_dpkg_deb} --root-owner-group -Zxz --build "${kv_dir}" "${kv_package}")
    file(REMOVE_RECURSE "${kv_dir}")
endforeach()
