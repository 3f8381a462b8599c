# Install step: the plug-in folder's entry, a relative link to the installed library, so
# that the tree can be moved and the loader and the dynamic linker see one file.
# In: kv_libdir, kv_plugindir (relative to the prefix or absolute), kv_library, kv_link.
foreach(dir kv_libdir kv_plugindir)
    if(NOT IS_ABSOLUTE "${${dir}}")
        set(${dir} "${CMAKE_INSTALL_PREFIX}/${${dir}}")
    endif()
endforeach()
file(RELATIVE_PATH kv_target "${kv_plugindir}" "${kv_libdir}/${kv_library}")
set(kv_path "$ENV{DESTDIR}${kv_plugindir}/${kv_link}")
message(STATUS "Installing: ${kv_path} -> ${kv_target}")
file(MAKE_DIRECTORY "$ENV{DESTDIR}${kv_plugindir}")
file(CREATE_LINK "${kv_target}" "${kv_path}" SYMBOLIC)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${kv_path}")
