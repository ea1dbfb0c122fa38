# Signing. The programs that must trust one another are signed after they
# link, and the helper once more where it is installed:
#
#   vellora_sign(<target> <identifier>)            the build tree's copy
#   vellora_install_signed(<target> <destination> <identifier>)
#                                                   installs and signs the copy
#
# The key is VELLORA_SIGNING_KEY. Left empty, every build tree makes its own
# key at configure time under signing/ in the build tree, never committed:
# right for development, where the helper and its peers come from one build.
# A packager names the release key instead (-DVELLORA_SIGNING_KEY=FILE), or
# only at install time in the environment (VELLORA_SIGNING_KEY=FILE cmake
# --install / cpack), so the key need never reach the build machine. The key's
# team identifier (the SHA-256 of its public key) is what the helper then asks
# of its peers. See tools/README.md.

set(VELLORA_SIGNING_KEY "" CACHE FILEPATH
    "Key the build and installs sign with (vellora-codesign keygen); empty: a key made for this build tree")
set(VELLORA_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)

if(VELLORA_SIGNING_KEY)
  if(NOT EXISTS "${VELLORA_SIGNING_KEY}")
    message(FATAL_ERROR "VELLORA_SIGNING_KEY names ${VELLORA_SIGNING_KEY}, which does not exist "
                        "(make one with vellora-codesign keygen --out FILE)")
  endif()
else()
  set(VELLORA_SIGNING_KEY ${VELLORA_SIGNING_DIR}/signing.key)
  if(NOT EXISTS ${VELLORA_SIGNING_KEY})
    # The folder is private before the key is written, so the secret is never
    # readable by others, not even for a moment.
    file(MAKE_DIRECTORY ${VELLORA_SIGNING_DIR})
    file(CHMOD ${VELLORA_SIGNING_DIR} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    file(READ /dev/urandom seed LIMIT 32 HEX)
    string(LENGTH "${seed}" seed_length)
    if(NOT seed_length EQUAL 64)
      message(FATAL_ERROR "Could not read 32 random bytes from /dev/urandom for the signing key")
    endif()
    # The format vellora-codesign reads (server/Signature.h).
    file(WRITE ${VELLORA_SIGNING_KEY} "vellora-codesign secret key v1\n${seed}\n")
    file(CHMOD ${VELLORA_SIGNING_KEY} PERMISSIONS OWNER_READ OWNER_WRITE)
    unset(seed)
    message(STATUS "Made the build's signing key ${VELLORA_SIGNING_KEY}")
  endif()
endif()

function(vellora_sign target identifier)
  add_dependencies(${target} vellora-codesign)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND $<TARGET_FILE:vellora-codesign> sign --key ${VELLORA_SIGNING_KEY} --identifier ${identifier}
            $<TARGET_FILE:${target}>
    COMMENT "Signing ${target} as ${identifier}"
    VERBATIM)
  # A new key or a new signing tool re-links the target, and so re-signs it.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${VELLORA_SIGNING_KEY} $<TARGET_FILE:vellora-codesign>)
endfunction()

# Installing may rewrite the file (a stripped install, a changed run path)
# and the release key may differ from the build's, so the installed copy is
# signed where it lands, after everything else has touched it.
function(vellora_install_signed target destination identifier)
  install(TARGETS ${target} RUNTIME DESTINATION ${destination})
  install(CODE "
    set(vellora_codesign \"$<TARGET_FILE:vellora-codesign>\")
    set(vellora_default_key \"${VELLORA_SIGNING_KEY}\")
    set(vellora_destination \"${destination}\")
    set(vellora_file \"$<TARGET_FILE_NAME:${target}>\")
    set(vellora_identifier \"${identifier}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/SignInstalled.cmake\")")
endfunction()

# Clients signed with the peer identity drive the desktop for whoever runs
# them, so none is installed unless the packager lists it by target name:
# -DVELLORA_INSTALL_SIGNED_CLIENTS="vellora-mcp;…". A client's folder calls
#   vellora_install_client(<target> <identifier>)
# and is then installed into bin/, signed with the install key, only when
# listed. vellora-peer, the demo's and the tests' client, is never installed.
set(VELLORA_INSTALL_SIGNED_CLIENTS "" CACHE STRING
    "Peer clients to install signed with the peer identity (target names); none by default")
function(vellora_install_client target identifier)
  if(target STREQUAL "vellora-peer")
    message(FATAL_ERROR "vellora-peer forwards any input to the helper and is never installed")
  endif()
  set_property(GLOBAL APPEND PROPERTY VELLORA_INSTALLABLE_CLIENTS ${target})
  if(target IN_LIST VELLORA_INSTALL_SIGNED_CLIENTS)
    vellora_install_signed(${target} ${CMAKE_INSTALL_BINDIR} ${identifier})
  endif()
endfunction()

# Once every folder is read: a listed name that no folder offers is a
# packager's typo, or vellora-peer, and must not pass silently.
function(vellora_check_install_clients)
  get_property(offered GLOBAL PROPERTY VELLORA_INSTALLABLE_CLIENTS)
  foreach(name IN LISTS VELLORA_INSTALL_SIGNED_CLIENTS)
    if(NOT name IN_LIST offered)
      message(FATAL_ERROR "VELLORA_INSTALL_SIGNED_CLIENTS names ${name}, which is no installable client "
                          "(offered: ${offered})")
    endif()
  endforeach()
endfunction()
