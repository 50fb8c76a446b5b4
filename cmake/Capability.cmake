# varnex_capability(<in.json> <out.h> <symbol>)
# Turns a capability file into a header holding its text as `inline constexpr char <symbol>[]`, with the
# build's hosts filled in. Unless VARNEX_DEVELOPMENT_GRANTS is on, the grants that serve only development are
# left out of the text (and so of the permission table built from it): the permission set of the development
# bridge plug-in, the developer-tools toggle and the remote pattern of the development bridge's port.
function(varnex_capability in out symbol)
  file(READ "${in}" text)
  string(CONFIGURE "${text}" text @ONLY)
  if(NOT VARNEX_DEVELOPMENT_GRANTS)
    foreach(dev_permission "mcp-bridge:default" "core:webview:allow-internal-toggle-devtools")
      string(JSON count LENGTH "${text}" permissions)
      math(EXPR last "${count} - 1")
      foreach(i RANGE ${last} 0 -1)
        string(JSON type TYPE "${text}" permissions ${i})
        if(type STREQUAL "STRING")
          string(JSON entry GET "${text}" permissions ${i})
          if(entry STREQUAL dev_permission)
            string(JSON text REMOVE "${text}" permissions ${i})
          endif()
        endif()
      endforeach()
    endforeach()
    string(JSON count LENGTH "${text}" remote urls)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last} 0 -1)
      string(JSON url GET "${text}" remote urls ${i})
      if(url STREQUAL "http://localhost:26723/*")
        string(JSON text REMOVE "${text}" remote urls ${i})
      endif()
    endforeach()
  endif()
  string(FIND "${text}" ")json\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${in}: the text cannot be embedded as a raw string")
  endif()
  file(CONFIGURE OUTPUT "${out}" CONTENT
"// Generated from ${in} at configure time; edit that file.
#pragma once
inline constexpr char ${symbol}[] = R\"json(${text})json\";
" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${in}")
endfunction()
