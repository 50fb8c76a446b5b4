# libcurl as both programs use it: HTTP/1.1 and HTTP/2, over OpenSSL for HTTPS, with international host names and
# gzip, brotli and zstd answers, as Debian's has them; no other protocol.
#
# Debian's libcurl is built for every protocol, so it pulls about a dozen libraries into each program at start
# that nothing else loads (GnuTLS with p11-kit, nettle and gmp through librtmp and libldap, libssh2, SASL, lber),
# all relocated and initialised before the first line of ours runs, and none of them used: the programs speak
# only HTTP(S) (`common/http` refuses every other scheme) and keep no cookies. Built here from curl's released
# source (pinned by its digest), libcurl links only what the window's own libraries load anyway (OpenSSL, zlib,
# brotli, zstd, nghttp2, libidn2), and every protocol the programs refuse is not in the program at all.
#
# The source is fetched once into the download cache and built at configure time, so the imported target below is
# an ordinary static library to every generator. VARNEX_SYSTEM_CURL=ON takes Debian's libcurl instead (offline
# machines); the programs behave the same with either.
option(VARNEX_SYSTEM_CURL "Link Debian's libcurl instead of building the HTTP-only one" OFF)

set(VARNEX_CURL_VERSION 8.14.1)
set(VARNEX_CURL_SHA256 6766ada7101d292b42b8b15681120acd68effa4a9660935853cf6d61f0d984d4)
set(VARNEX_CURL_URL "http://deb.debian.org/debian/pool/main/c/curl/curl_${VARNEX_CURL_VERSION}.orig.tar.gz"
    CACHE STRING "Where curl's released source is fetched from (checked against its SHA-256 either way)")
if(DEFINED ENV{XDG_CACHE_HOME})
  set(_varnex_default_downloads "$ENV{XDG_CACHE_HOME}/varnex-build")
elseif(DEFINED ENV{HOME})
  set(_varnex_default_downloads "$ENV{HOME}/.cache/varnex-build")
else()
  set(_varnex_default_downloads "${CMAKE_BINARY_DIR}/_downloads")
endif()
set(VARNEX_DOWNLOAD_DIR "${_varnex_default_downloads}" CACHE PATH "Where fetched third-party sources are kept")

function(varnex_lean_curl)
  if(VARNEX_SYSTEM_CURL)
    pkg_check_modules(CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)
    add_library(varnex::curl ALIAS PkgConfig::CURL)
    return()
  endif()
  find_package(OpenSSL REQUIRED)
  find_package(ZLIB REQUIRED)
  pkg_check_modules(CURL_DEPS REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec libzstd libnghttp2 libidn2)

  # Everything that shapes the library is in the stamp, so a change of any of it builds it again.
  set(options
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DBUILD_SHARED_LIBS=OFF -DBUILD_STATIC_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DBUILD_EXAMPLES=OFF
    -DBUILD_LIBCURL_DOCS=OFF -DBUILD_MISC_DOCS=OFF -DENABLE_CURL_MANUAL=OFF
    -DCURL_USE_PKGCONFIG=OFF
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=ON -DCURL_BROTLI=ON -DCURL_ZSTD=ON
    -DUSE_NGHTTP2=ON -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DUSE_LIBIDN2=ON -DCURL_USE_LIBPSL=OFF
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_WOLFSSH=OFF -DCURL_USE_GSSAPI=OFF -DCURL_USE_GSASL=OFF
    -DUSE_LIBRTMP=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_ARES=OFF -DENABLE_THREADED_RESOLVER=ON
    -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_WEBSOCKETS=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_NETRC=ON
    -DCURL_DISABLE_NTLM=ON -DCURL_DISABLE_KERBEROS_AUTH=ON -DCURL_DISABLE_NEGOTIATE_AUTH=ON -DCURL_DISABLE_AWS=ON
    -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_IPFS=ON
    "-DCMAKE_C_FLAGS=${VARNEX_CURL_C_FLAGS}")
  set(prefix "${CMAKE_BINARY_DIR}/_deps/curl")
  set(stamp_text "${VARNEX_CURL_VERSION} ${VARNEX_CURL_SHA256} ${CMAKE_C_COMPILER} ${options}")
  set(stamp "${prefix}/built.stamp")
  set(have "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" have)
  endif()
  set(library "${prefix}/lib/libcurl.a")
  if(NOT have STREQUAL stamp_text OR NOT EXISTS "${library}")
    set(archive "${VARNEX_DOWNLOAD_DIR}/curl-${VARNEX_CURL_VERSION}.tar.gz")
    if(EXISTS "${archive}")
      file(SHA256 "${archive}" got)
      if(NOT got STREQUAL VARNEX_CURL_SHA256)
        file(REMOVE "${archive}")
      endif()
    endif()
    if(NOT EXISTS "${archive}")
      message(NOTICE "==> fetching curl ${VARNEX_CURL_VERSION} source from ${VARNEX_CURL_URL}")
      file(MAKE_DIRECTORY "${VARNEX_DOWNLOAD_DIR}")
      # Fetched beside its final name and moved only once its digest matched, so a broken fetch leaves nothing.
      file(DOWNLOAD "${VARNEX_CURL_URL}" "${archive}.part" TIMEOUT 300 INACTIVITY_TIMEOUT 60 STATUS status
           EXPECTED_HASH SHA256=${VARNEX_CURL_SHA256})
      list(GET status 0 code)
      if(NOT code EQUAL 0)
        file(REMOVE "${archive}.part")
        list(GET status 1 why)
        message(FATAL_ERROR "Could not fetch curl's source (${why}) from ${VARNEX_CURL_URL}. "
                            "Configure with -DVARNEX_SYSTEM_CURL=ON to link Debian's libcurl instead.")
      endif()
      file(RENAME "${archive}.part" "${archive}")
    endif()
    set(work "${CMAKE_BINARY_DIR}/_deps/curl-work")
    file(REMOVE_RECURSE "${work}" "${prefix}")
    file(MAKE_DIRECTORY "${work}")
    file(ARCHIVE_EXTRACT INPUT "${archive}" DESTINATION "${work}")
    set(source "${work}/curl-${VARNEX_CURL_VERSION}")
    message(NOTICE "==> building libcurl ${VARNEX_CURL_VERSION} (HTTP and HTTPS only; once per build folder)")
    set(launcher "")
    if(CMAKE_C_COMPILER_LAUNCHER)
      set(launcher "-DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}")
    endif()
    cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
    foreach(step
        "${CMAKE_COMMAND};-S;${source};-B;${work}/build;-G;${CMAKE_GENERATOR};-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER};${launcher};-DCMAKE_INSTALL_PREFIX=${prefix};-DCMAKE_INSTALL_LIBDIR=lib;${options}"
        "${CMAKE_COMMAND};--build;${work}/build;--parallel;${cores}"
        "${CMAKE_COMMAND};--install;${work}/build")
      execute_process(COMMAND ${step} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "Building libcurl failed:\n${out}")
      endif()
    endforeach()
    if(NOT EXISTS "${library}")
      message(FATAL_ERROR "Building libcurl installed no ${library}")
    endif()
    file(REMOVE_RECURSE "${work}")
    file(WRITE "${stamp}" "${stamp_text}")
  endif()

  add_library(varnex::curl STATIC IMPORTED GLOBAL)
  set_target_properties(varnex::curl PROPERTIES
    IMPORTED_LOCATION "${library}"
    INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
    INTERFACE_LINK_LIBRARIES "OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;PkgConfig::CURL_DEPS;Threads::Threads")
endfunction()
