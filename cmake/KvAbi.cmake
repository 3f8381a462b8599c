# The ABI check: abidiff between the committed baseline abi/<soname>.abi and the built
# library fails on any change but added symbols (virtual-table order, sizes and layouts of
# the types the class uses, removed symbols). It needs the library's debug information and
# an unsanitized build. make abi-baseline writes the baseline of a new soname; the types
# that are the library's own are left out in abi/korvanespatialindexpro.abignore.
set(kv_abi_soname libkorvanespatialindexpro.so.${PROJECT_VERSION_MAJOR})
set(KV_ABI_BASELINE ${PROJECT_SOURCE_DIR}/abi/${kv_abi_soname}.abi)
find_program(KV_ABIDW abidw)
find_program(KV_ABIDIFF abidiff)
if(NOT KV_ABIDW OR NOT KV_ABIDIFF)
    message(STATUS "abidw/abidiff (abigail-tools) not found: no ABI check")
    return()
endif()

add_custom_target(abi-baseline
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_SOURCE_DIR}/abi
    COMMAND ${KV_ABIDW} --no-corpus-path --no-show-locs --type-id-style hash
            --drop-undefined-syms
            --out-file ${KV_ABI_BASELINE} $<TARGET_FILE:korvanespatialindexpro>
    DEPENDS korvanespatialindexpro
    COMMENT "Writing the ABI baseline ${KV_ABI_BASELINE}"
    VERBATIM)

# The baseline is read from GCC's debug information, which another compiler words differently.
if(BUILD_TESTING AND NOT KV_SANITIZE AND NOT KV_TSAN AND NOT KV_BUILD_FUZZ
        AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
        AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
    add_test(NAME abi
        COMMAND ${CMAKE_COMMAND}
            -D ABIDIFF=${KV_ABIDIFF}
            -D BASELINE=${KV_ABI_BASELINE}
            -D SUPPRESSIONS=${PROJECT_SOURCE_DIR}/abi/korvanespatialindexpro.abignore
            -D LIBRARY=$<TARGET_FILE:korvanespatialindexpro>
            -P ${PROJECT_SOURCE_DIR}/cmake/KvAbiCheck.cmake)
    set_tests_properties(abi PROPERTIES LABELS app)
endif()
