# cmake -P: abidiff of the built library against the baseline of its soname; only added
# symbols pass. In: ABIDIFF, BASELINE, LIBRARY, SUPPRESSIONS (the types left out).
# A soname with a baseline on other architectures only: this one has none yet.
get_filename_component(kv_soname "${BASELINE}" NAME)
get_filename_component(kv_abi_dir "${BASELINE}" DIRECTORY)
get_filename_component(kv_abi_dir "${kv_abi_dir}" DIRECTORY)
file(GLOB kv_other_baselines "${kv_abi_dir}/*/${kv_soname}")
if(NOT EXISTS "${BASELINE}" AND kv_other_baselines)
    message("ABI check skipped: no baseline ${BASELINE} for this architecture (make abi-baseline "
        "on it writes one); there are: ${kv_other_baselines}")
    return()
endif()
if(NOT EXISTS "${BASELINE}")
    message(FATAL_ERROR "No ABI baseline ${BASELINE} for this soname. After an incompatible "
        "change the soname's number (the major version) goes up; then write the new "
        "soname's baseline with make abi-baseline and commit it.")
endif()
execute_process(COMMAND ${ABIDIFF} --no-added-syms --suppressions "${SUPPRESSIONS}" "${BASELINE}" "${LIBRARY}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "abidiff ${BASELINE} ${LIBRARY}: exit ${status}\n${out}\n"
        "An incompatible change needs a new soname (the major version) and its baseline "
        "(make abi-baseline); a compatible one is a bug in the change.")
endif()
message(STATUS "ABI of ${LIBRARY} matches ${BASELINE}")
