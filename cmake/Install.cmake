# What `cmake --install` puts into the prefix besides the applications:
# libhalvorn with its public headers, the CMake package (Halvorn::Halvorn and
# halvorn_add_application), halvorn.pc, and, when this build uses the libnode
# copy that scripts/setup.sh unpacked, that copy under <libdir>/halvorn/, so
# that what the package points to survives the checkout.
include(CMakePackageConfigHelpers)

set(HALVORN_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/Halvorn")
set(HALVORN_LIBNODE_DIR "${CMAKE_INSTALL_LIBDIR}/halvorn")

if(LIBNODE_PRIVATE)
  set_target_properties(Halvorn PROPERTIES INSTALL_RPATH "$ORIGIN/halvorn")
endif()
install(TARGETS Halvorn EXPORT HalvornTargets LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/halvorn" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
  FILES_MATCHING PATTERN "*.h")

if(LIBNODE_PRIVATE)
  # The library by its soname, a libnode.so for `-lnode`, and the headers.
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/libnode-link")
  file(CREATE_LINK libnode.so.108 "${CMAKE_CURRENT_BINARY_DIR}/libnode-link/libnode.so" SYMBOLIC)
  install(FILES "${LIBNODE_LIBRARY}" "${CMAKE_CURRENT_BINARY_DIR}/libnode-link/libnode.so"
    DESTINATION "${HALVORN_LIBNODE_DIR}")
  install(DIRECTORY "${LIBNODE_INCLUDE_DIR}" DESTINATION "${HALVORN_LIBNODE_DIR}/include"
    FILES_MATCHING PATTERN "*.h")
  set(_libnode_copyright "${PROJECT_SOURCE_DIR}/third_party/libnode/usr/share/doc/libnode108/copyright")
  if(EXISTS "${_libnode_copyright}")
    install(FILES "${_libnode_copyright}" DESTINATION "${CMAKE_INSTALL_DOCDIR}/libnode")
  endif()
endif()

# The README, and the two example applications it quotes, as an embedder
# with nothing but the prefix reads and builds them.
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/folder-watch" "${PROJECT_SOURCE_DIR}/examples/pkg-config-hello"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}/examples")

if(NOT LIBNODE_PRIVATE)
  set(HALVORN_SYSTEM_LIBNODE_LIBRARY "${LIBNODE_LIBRARY}")
  set(HALVORN_SYSTEM_LIBNODE_INCLUDE_DIR "${LIBNODE_INCLUDE_DIR}")
endif()
install(EXPORT HalvornTargets NAMESPACE Halvorn:: FILE HalvornTargets.cmake
  DESTINATION "${HALVORN_CMAKE_DIR}")
configure_package_config_file(cmake/HalvornConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/package/HalvornConfig.cmake"
  INSTALL_DESTINATION "${HALVORN_CMAKE_DIR}"
  PATH_VARS HALVORN_LIBNODE_DIR)
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/package/HalvornConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/package/HalvornConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/package/HalvornConfigVersion.cmake"
  "${PROJECT_SOURCE_DIR}/cmake/HalvornApplication.cmake"
  DESTINATION "${HALVORN_CMAKE_DIR}")

# halvorn.pc, relative to its own folder so that `--prefix` at install time
# holds (absolute only where the install folders were given as absolute).
set(_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH _pc_to_prefix "/prefix/${_pc_dir}" "/prefix")
  string(REGEX REPLACE "/$" "" _pc_to_prefix "${_pc_to_prefix}")
  set(PC_PREFIX "\${pcfiledir}/${_pc_to_prefix}")
  set(PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(LIBNODE_PRIVATE)
  set(PC_LIBNODE_CFLAGS "-isystem \${libdir}/halvorn/include/node")
  set(PC_LIBNODE_LIBS "-L\${libdir}/halvorn -lnode -Wl,-rpath,\${libdir}/halvorn")
else()
  set(PC_LIBNODE_CFLAGS "-isystem ${LIBNODE_INCLUDE_DIR}")
  set(PC_LIBNODE_LIBS "-lnode")
endif()
configure_file(cmake/halvorn.pc.in "${CMAKE_CURRENT_BINARY_DIR}/package/halvorn.pc" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/package/halvorn.pc" DESTINATION "${_pc_dir}")
