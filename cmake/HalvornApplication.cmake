# halvorn_add_application(<target>
#     SOURCES <source>...
#     MAIN <script>               installed as main.js
#     [LIB <dir>]                 modules found first by require(); becomes lib/
#     [UI <file.ui>]              the main user-interface file
#     [INFO <file>]               the information dictionary, installed as
#                                 Info.json; with UI and without INFO one is
#                                 written that names the UI file
#     [RESOURCES <file|dir>...]   further resources, copied as they are
#     [NO_INSTALL])
#
# Makes the executable <target>, linked to Halvorn::Halvorn, and gives it its
# resources with halvorn_target_resources.
#
# halvorn_target_resources(<target> MAIN <script> [LIB ...] [UI ...] [INFO ...]
#     [RESOURCES ...] [NO_INSTALL])
#
# The same for an executable made otherwise: its resource directory in both
# places Halvorn's bundle rule looks, and (unless NO_INSTALL) its install rules:
#   build tree  <dir of the executable>/<target>.resources/
#   installed   <prefix>/${CMAKE_INSTALL_DATADIR}/<target>/  beside
#               <prefix>/${CMAKE_INSTALL_BINDIR}/<target>
# The rule looks for the executable's own file name, so the target's
# OUTPUT_NAME must stay its name, and the data folder must be ../share from
# the executable's folder (the GNU default).
# Relative paths are taken from the calling CMakeLists.txt's folder.

include_guard(GLOBAL)
include(GNUInstallDirs)

function(halvorn_add_application target)
  cmake_parse_arguments(PARSE_ARGV 1 A "NO_INSTALL" "MAIN;LIB;UI;INFO" "SOURCES;RESOURCES")
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "halvorn_add_application(${target}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT A_SOURCES)
    message(FATAL_ERROR "halvorn_add_application(${target}): SOURCES is required")
  endif()
  set(forwarded "")
  foreach(kind MAIN LIB UI INFO)
    if(DEFINED A_${kind})
      list(APPEND forwarded ${kind} "${A_${kind}}")
    endif()
  endforeach()
  if(A_RESOURCES)
    list(APPEND forwarded RESOURCES ${A_RESOURCES})
  endif()
  if(A_NO_INSTALL)
    list(APPEND forwarded NO_INSTALL)
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE Halvorn::Halvorn)
  halvorn_target_resources(${target} ${forwarded})
endfunction()

function(halvorn_target_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 A "NO_INSTALL" "MAIN;LIB;UI;INFO" "RESOURCES")
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "halvorn_target_resources(${target}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "halvorn_target_resources(${target}): no such target")
  endif()
  if(NOT A_MAIN)
    message(FATAL_ERROR "halvorn_target_resources(${target}): MAIN is required (the application's main.js)")
  endif()

  # Every resource as an absolute path, checked now rather than at build time.
  set(files "")
  set(dirs "")
  foreach(kind MAIN UI INFO)
    if(A_${kind})
      get_filename_component(path "${A_${kind}}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
        message(FATAL_ERROR "halvorn_target_resources(${target}): ${kind} ${path} is not a file")
      endif()
      set(${kind}_path "${path}")
    endif()
  endforeach()
  if(A_UI)
    if(NOT UI_path MATCHES "\\.ui$")
      message(FATAL_ERROR "halvorn_target_resources(${target}): UI ${UI_path} is not a .ui file")
    endif()
    list(APPEND files "${UI_path}")
  endif()
  # MAIN and INFO take the names the bundle rule reads, whatever theirs are.
  set(renamed "${MAIN_path}=main.js")
  if(A_INFO)
    list(APPEND renamed "${INFO_path}=Info.json")
  elseif(A_UI)
    get_filename_component(ui_name "${UI_path}" NAME_WE)
    set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}.info/Info.json")
    file(WRITE "${generated}.in" "{\n  \"NSMainNibFile\": \"${ui_name}\"\n}\n")
    configure_file("${generated}.in" "${generated}" COPYONLY)
    list(APPEND renamed "${generated}=Info.json")
  endif()
  if(A_LIB)
    get_filename_component(lib_path "${A_LIB}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT IS_DIRECTORY "${lib_path}")
      message(FATAL_ERROR "halvorn_target_resources(${target}): LIB ${lib_path} is not a folder")
    endif()
  endif()
  foreach(r IN LISTS A_RESOURCES)
    get_filename_component(path "${r}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(IS_DIRECTORY "${path}")
      list(APPEND dirs "${path}")
    elseif(EXISTS "${path}")
      list(APPEND files "${path}")
    else()
      message(FATAL_ERROR "halvorn_target_resources(${target}): resource ${path} does not exist")
    endif()
  endforeach()

  # The build-tree resource folder, brought up to date whenever a resource
  # changes (folders are copied afresh, so files removed from them go too).
  set(dest "$<TARGET_FILE_DIR:${target}>/${target}.resources")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}.resources.stamp")
  set(commands COMMAND "${CMAKE_COMMAND}" -E make_directory "${dest}")
  set(depends ${files})
  foreach(f IN LISTS files)
    list(APPEND commands COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${f}" "${dest}/")
  endforeach()
  foreach(pair IN LISTS renamed)
    string(REGEX REPLACE "=[^=]*$" "" from "${pair}")
    string(REGEX REPLACE "^.*=" "" to "${pair}")
    list(APPEND depends "${from}")
    list(APPEND commands COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${from}" "${dest}/${to}")
  endforeach()
  set(copied_dirs "")
  if(A_LIB)
    list(APPEND copied_dirs "${lib_path}=lib")
  endif()
  foreach(d IN LISTS dirs)
    get_filename_component(name "${d}" NAME)
    list(APPEND copied_dirs "${d}=${name}")
  endforeach()
  foreach(pair IN LISTS copied_dirs)
    string(REGEX REPLACE "=[^=]*$" "" from "${pair}")
    string(REGEX REPLACE "^.*=" "" to "${pair}")
    file(GLOB_RECURSE dir_files CONFIGURE_DEPENDS "${from}/*")
    list(APPEND depends ${dir_files})
    list(APPEND commands
      COMMAND "${CMAKE_COMMAND}" -E rm -rf "${dest}/${to}"
      COMMAND "${CMAKE_COMMAND}" -E copy_directory "${from}" "${dest}/${to}")
  endforeach()
  add_custom_command(OUTPUT "${stamp}" ${commands}
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS ${depends}
    COMMENT "Resources of ${target}"
    VERBATIM)
  add_custom_target(${target}_resources DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_resources)

  if(A_NO_INSTALL)
    return()
  endif()
  file(RELATIVE_PATH bin_to_data "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_FULL_DATADIR}")
  if(NOT bin_to_data STREQUAL "../share")
    message(WARNING "halvorn_target_resources(${target}): the installed ${target} looks for its resources "
                    "in ../share/${target} beside its folder, but CMAKE_INSTALL_DATADIR is ${bin_to_data} from "
                    "CMAKE_INSTALL_BINDIR")
  endif()
  if(DEFINED HALVORN_APPLICATION_INSTALL_RPATH)
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "${HALVORN_APPLICATION_INSTALL_RPATH}")
  else()
    # Outside Halvorn's own build: the installed executable keeps the
    # folders it was linked from (Halvorn's and libnode's), system folders aside.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH_USE_LINK_PATH TRUE)
  endif()
  set(share "${CMAKE_INSTALL_DATADIR}/${target}")
  install(TARGETS ${target} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  if(files)
    install(FILES ${files} DESTINATION "${share}")
  endif()
  foreach(pair IN LISTS renamed)
    string(REGEX REPLACE "=[^=]*$" "" from "${pair}")
    string(REGEX REPLACE "^.*=" "" to "${pair}")
    install(FILES "${from}" DESTINATION "${share}" RENAME "${to}")
  endforeach()
  if(A_LIB)
    install(DIRECTORY "${lib_path}/" DESTINATION "${share}/lib")
  endif()
  if(dirs)
    install(DIRECTORY ${dirs} DESTINATION "${share}")
  endif()
endfunction()
