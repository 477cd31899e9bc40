# libnode 18: Debian's libnode-dev when it is installed and node 18's, else
# the copy scripts/setup.sh unpacked. Never /usr/include/node of another node.
#
# Defines the imported target Halvorn::Libnode and
#   LIBNODE_INCLUDE_DIR, LIBNODE_LIBRARY
#   LIBNODE_PRIVATE  true for the unpacked copy, which Halvorn installs
#                    beside its library (lib/.../halvorn/)
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  message(FATAL_ERROR "The compiler names no library architecture (Debian's multiarch folder); "
                      "libnode cannot be looked for")
endif()
set(_arch "${CMAKE_LIBRARY_ARCHITECTURE}")

function(_libnode_major include_dir out)
  set(major "")
  if(EXISTS "${include_dir}/node_version.h")
    file(STRINGS "${include_dir}/node_version.h" line REGEX "define NODE_MAJOR_VERSION ")
    string(REGEX REPLACE ".* " "" major "${line}")
  endif()
  set(${out} "${major}" PARENT_SCOPE)
endfunction()

_libnode_major("/usr/include/node" _system_major)
set(_unpacked "${CMAKE_SOURCE_DIR}/third_party/libnode/usr")
if(_system_major STREQUAL "18" AND EXISTS "/usr/lib/${_arch}/libnode.so.108")
  set(LIBNODE_INCLUDE_DIR "/usr/include/node")
  set(LIBNODE_LIBRARY "/usr/lib/${_arch}/libnode.so.108")
  set(LIBNODE_PRIVATE FALSE)
elseif(EXISTS "${_unpacked}/include/node/node.h")
  set(LIBNODE_INCLUDE_DIR "${_unpacked}/include/node")
  set(LIBNODE_LIBRARY "${_unpacked}/lib/${_arch}/libnode.so.108")
  set(LIBNODE_PRIVATE TRUE)
  _libnode_major("${LIBNODE_INCLUDE_DIR}" _unpacked_major)
  if(NOT _unpacked_major STREQUAL "18")
    message(FATAL_ERROR "${LIBNODE_INCLUDE_DIR} is not libnode 18's (${_unpacked_major}): run scripts/setup.sh")
  endif()
  if(NOT EXISTS "${LIBNODE_LIBRARY}")
    message(FATAL_ERROR "${LIBNODE_LIBRARY} is missing: run scripts/setup.sh")
  endif()
else()
  message(FATAL_ERROR "libnode 18 not found (Debian's libnode-dev, or the copy scripts/setup.sh "
                      "unpacks into third_party/libnode): run scripts/setup.sh")
endif()
message(STATUS "libnode 18: ${LIBNODE_LIBRARY}")

add_library(Halvorn::Libnode SHARED IMPORTED GLOBAL)
set_target_properties(Halvorn::Libnode PROPERTIES
  IMPORTED_LOCATION "${LIBNODE_LIBRARY}"
  IMPORTED_SONAME "libnode.so.108"
  INTERFACE_INCLUDE_DIRECTORIES "${LIBNODE_INCLUDE_DIR}")
