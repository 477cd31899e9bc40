# libnode 18: Debian's libnode-dev when installed, else the prefix that
# scripts/setup.sh unpacked. Never /usr/include/node of another node.
set(_unpacked "${CMAKE_SOURCE_DIR}/third_party/libnode/usr")
if(EXISTS "${_unpacked}/include/node/node.h")
  set(LIBNODE_INCLUDE_DIR "${_unpacked}/include/node")
  set(LIBNODE_LIBRARY "${_unpacked}/lib/x86_64-linux-gnu/libnode.so.108")
elseif(EXISTS "/usr/lib/x86_64-linux-gnu/libnode.so.108")
  set(LIBNODE_INCLUDE_DIR "/usr/include/node")
  set(LIBNODE_LIBRARY "/usr/lib/x86_64-linux-gnu/libnode.so.108")
else()
  message(FATAL_ERROR "libnode 18 not found: run scripts/setup.sh")
endif()

file(STRINGS "${LIBNODE_INCLUDE_DIR}/node_version.h" _major REGEX "define NODE_MAJOR_VERSION ")
if(NOT _major MATCHES " 18$")
  message(FATAL_ERROR "${LIBNODE_INCLUDE_DIR} is not libnode 18's (${_major})")
endif()

add_library(libnode SHARED IMPORTED GLOBAL)
set_target_properties(libnode PROPERTIES
  IMPORTED_LOCATION "${LIBNODE_LIBRARY}"
  IMPORTED_NO_SONAME FALSE
  INTERFACE_INCLUDE_DIRECTORIES "${LIBNODE_INCLUDE_DIR}")
