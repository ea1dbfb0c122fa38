# Runs at install time (cmake --install, cpack): signs one installed program.
# Set by vellora_install_signed: vellora_codesign, vellora_default_key,
# vellora_destination, vellora_file, vellora_identifier. The environment's
# VELLORA_SIGNING_KEY, when set, names the key instead of the configured one.

if(DEFINED ENV{VELLORA_SIGNING_KEY} AND NOT "$ENV{VELLORA_SIGNING_KEY}" STREQUAL "")
  set(vellora_key "$ENV{VELLORA_SIGNING_KEY}")
else()
  set(vellora_key "${vellora_default_key}")
endif()
if(IS_ABSOLUTE "${vellora_destination}")
  set(vellora_installed "$ENV{DESTDIR}${vellora_destination}/${vellora_file}")
else()
  set(vellora_installed "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${vellora_destination}/${vellora_file}")
endif()
if(NOT EXISTS "${vellora_key}")
  message(FATAL_ERROR "Cannot sign ${vellora_installed}: no signing key at ${vellora_key}")
endif()
message(STATUS "Signing: ${vellora_installed} as ${vellora_identifier}")
execute_process(
  COMMAND "${vellora_codesign}" sign --key "${vellora_key}" --identifier "${vellora_identifier}" "${vellora_installed}"
  RESULT_VARIABLE vellora_status)
if(NOT vellora_status EQUAL 0)
  message(FATAL_ERROR "Signing ${vellora_installed} failed (${vellora_status})")
endif()
