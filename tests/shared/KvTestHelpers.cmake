# kv_use_test_headers(<target>): the header-only helpers of tests/shared, with no library.
# kv_use_test_helpers(<target> [REPORTS]): the shared helpers of tests/shared for a test or
# fuzz target that defines KV_PLUGIN_DIR. With REPORTS the target also records the module's
# reports: it defines KvEcmaHelper::throwError itself and must export it, for the module's
# calls to reach it through the dynamic linker.

set(KV_TEST_SHARED_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KV_THROW_ERROR_SYMBOL _ZN12KvEcmaHelper10throwErrorERK7QStringP14QScriptContext)

function(kv_use_test_headers target)
    target_include_directories(${target} PRIVATE ${KV_TEST_SHARED_DIR})
endfunction()

function(kv_use_test_helpers target)
    cmake_parse_arguments(ARG "REPORTS" "" "" ${ARGN})
    target_sources(${target} PRIVATE ${KV_TEST_SHARED_DIR}/kvtesthelpers.h
                                     ${KV_TEST_SHARED_DIR}/kvtesthelpers.cpp)
    kv_use_test_headers(${target})
    target_link_libraries(${target} PRIVATE korvanecore Qt5::Core)
    if(ARG_REPORTS)
        target_sources(${target} PRIVATE ${KV_TEST_SHARED_DIR}/kvreports.cpp)
        target_compile_definitions(${target} PRIVATE
            KV_THROW_ERROR_SYMBOL="${KV_THROW_ERROR_SYMBOL}")
        target_link_options(${target} PRIVATE
            "LINKER:--export-dynamic-symbol=${KV_THROW_ERROR_SYMBOL}" "LINKER:--no-as-needed")
        target_link_libraries(${target} PRIVATE korvaneecmaapi Qt5::Script ${CMAKE_DL_LIBS})
    endif()
endfunction()
