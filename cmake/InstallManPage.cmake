# Runs at install time: fills one man page from docs/ with the installed
# paths, compresses it and installs it. Set by cmake/Packaging.cmake:
# vellora_page, vellora_work, vellora_man_dir, vellora_helper_dir,
# vellora_doc_dir, VERSION, HELPER_ID, PEER_ID.

function(vellora_installed_path relative out)
  if(IS_ABSOLUTE "${relative}")
    set(${out} "${relative}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${relative}" PARENT_SCOPE)
  endif()
endfunction()

vellora_installed_path("${vellora_helper_dir}" HELPER_DIR)
vellora_installed_path("${vellora_doc_dir}" DOC_DIR)
vellora_installed_path("${vellora_man_dir}" vellora_man_target)
get_filename_component(vellora_name "${vellora_page}" NAME)
file(MAKE_DIRECTORY "${vellora_work}")
configure_file("${vellora_page}" "${vellora_work}/${vellora_name}" @ONLY)
execute_process(COMMAND gzip -9nf "${vellora_work}/${vellora_name}" RESULT_VARIABLE vellora_status)
if(NOT vellora_status EQUAL 0)
  message(FATAL_ERROR "Could not compress the man page ${vellora_name}")
endif()
file(INSTALL DESTINATION "${vellora_man_target}" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${vellora_work}/${vellora_name}.gz")
