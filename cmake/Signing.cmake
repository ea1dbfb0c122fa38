# Build signing. Every build tree gets its own signing key, made at configure
# time under signing/ in the build tree and never committed; the programs
# that must trust one another are signed with it after they link:
#
#   vellora_sign(<target> <identifier>)
#
# The key's team identifier (the SHA-256 of its public key) is what the
# helper then asks of its peers. See tools/README.md.

set(VELLORA_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)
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
