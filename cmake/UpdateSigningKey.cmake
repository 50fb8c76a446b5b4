# The key that signs update packages and installers. A release passes its own public half as
# VARNEX_UPDATER_PUBKEY (standard base64 of the minisign public-key file, about 152 characters). Left empty, the
# build makes a test key pair with `minisign` in update-signing/ of the build folder, once, and the program
# trusts its public half; the secret half (0600) stays there for the tests and the local service stand-in and is
# never checked in nor built into anything.
set(VARNEX_UPDATER_PUBKEY "" CACHE STRING "Updater signature verification key (base64 of a minisign public-key file); empty: the build's test key")
set(VARNEX_UPDATE_SIGNING_DIR ${CMAKE_BINARY_DIR}/update-signing)

if(VARNEX_UPDATER_PUBKEY STREQUAL "")
  set(_pub ${VARNEX_UPDATE_SIGNING_DIR}/updater.pub)
  set(_key ${VARNEX_UPDATE_SIGNING_DIR}/updater.key)
  if(NOT EXISTS ${_pub} OR NOT EXISTS ${_key})
    find_program(VARNEX_MINISIGN minisign)
    if(NOT VARNEX_MINISIGN)
      message(FATAL_ERROR "minisign is needed to make the build's update signing key (Debian package minisign), "
                          "or pass a release key as VARNEX_UPDATER_PUBKEY")
    endif()
    file(MAKE_DIRECTORY ${VARNEX_UPDATE_SIGNING_DIR})
    file(CHMOD ${VARNEX_UPDATE_SIGNING_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    execute_process(COMMAND ${VARNEX_MINISIGN} -G -W -f -p ${_pub} -s ${_key}
                    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "minisign could not make the update signing key: ${_err}")
    endif()
  endif()
  file(CHMOD ${_key} PERMISSIONS OWNER_READ OWNER_WRITE)
  # CMake has no base64 of its own.
  execute_process(COMMAND base64 -w0 ${_pub} OUTPUT_VARIABLE _pub_b64 RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "base64 of ${_pub} failed")
  endif()
  # A normal variable over the empty cache entry: every directory below sees the build's key.
  set(VARNEX_UPDATER_PUBKEY "${_pub_b64}")
endif()
