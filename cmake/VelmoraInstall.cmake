# What `cmake --install` puts where, relative to the prefix (GNUInstallDirs):
#
#   bin/velmora-service
#   bin/velmora-mount, bin/velmora-finder,
#   bin/lumatrove                              relative symbolic links into the application tree
#   <libdir>/velmora/Velmora.app/...           the application tree, laid out as in the build
#   lib/systemd/user/velmora-{service,mount}@.service, velmora-service@.socket,
#     velmora-activated-{service,mount}@.service, lumatrove.service
#   share/man/man{1,8}/...                     (VelmoraManPages)
#   share/doc/velmora/...
#
# <libdir> is lib unless the build was configured for the prefix /usr, where GNUInstallDirs
# picks Debian's multiarch folder; the package has /usr/lib/velmora/Velmora.app.
#
# velmora-mount, velmora-finder and lumatrove find their bundles beside their executables through
# /proc/self/exe, which names the link's target: the links on PATH keep that working, and
# so does mount.fuse3, which runs "velmora-mount" from PATH.

set(VELMORA_INSTALL_APP_DIR "${CMAKE_INSTALL_LIBDIR}/velmora" CACHE STRING
  "Where Velmora.app is installed, relative to the prefix")
set(app "${VELMORA_INSTALL_APP_DIR}/Velmora.app")
set(fskit_appex "${app}/Contents/PlugIns/VelmoraFSKit.appex")
set(finder_appex "${app}/Contents/PlugIns/VelmoraFinder.appex")

# The extensions' trust checks refuse a bundle whose documents or Contents folder others
# may write: the modes are given here rather than left to the installing user's umask.
set(document_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(program_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(TARGET velmora-service)
  install(TARGETS velmora-service RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# velmora-mount is built only when libfuse3 is found; its bundle is installed with it.
set(linked_programs)
if(TARGET velmora-mount)
  install(TARGETS velmora-mount RUNTIME DESTINATION ${app}/Contents/MacOS)
  install(FILES ${VELMORA_APP_DIR}/Contents/PlugIns/VelmoraFSKit.appex/Contents/Info.json
                ${VELMORA_APP_DIR}/Contents/PlugIns/VelmoraFSKit.appex/Contents/Signature.json
          DESTINATION ${fskit_appex}/Contents PERMISSIONS ${document_permissions})
  list(APPEND linked_programs "velmora-mount:${app}/Contents/MacOS/velmora-mount")
endif()

if(TARGET velmora-finder)
  install(TARGETS velmora-finder RUNTIME DESTINATION ${finder_appex}/Contents/MacOS)
  install(FILES ${VELMORA_APP_DIR}/Contents/PlugIns/VelmoraFinder.appex/Contents/Info.json
          DESTINATION ${finder_appex}/Contents PERMISSIONS ${document_permissions})
  install(PROGRAMS ${VELMORA_APP_DIR}/Contents/MacOS/velmora-url-handler ${VELMORA_APP_DIR}/Contents/MacOS/velmora-register
          DESTINATION ${app}/Contents/MacOS PERMISSIONS ${program_permissions})
  list(APPEND linked_programs "velmora-finder:${finder_appex}/Contents/MacOS/velmora-finder")
endif()

# lumatrove, the host application, runs velmora-mount from the folder it lies in.
if(TARGET lumatrove)
  install(TARGETS lumatrove RUNTIME DESTINATION ${app}/Contents/MacOS)
  list(APPEND linked_programs "lumatrove:${app}/Contents/MacOS/lumatrove")
endif()

# The application lists itself in the system's registry of the workspace, so that the
# Finder extension accepts it for every user without velmora-register (which stays for
# application trees that are not installed). The path is the installed prefix's, as for the
# units below.
if(TARGET velmora-finder)
  install(CODE "
    set(app_path \"\${CMAKE_INSTALL_PREFIX}/${app}\")
    cmake_path(NORMAL_PATH app_path)
    file(WRITE \"${CMAKE_BINARY_DIR}/install-registry/com.corvantix.velmora.list\" \"\${app_path}\\n\")
    file(INSTALL \"${CMAKE_BINARY_DIR}/install-registry/com.corvantix.velmora.list\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/velmora/applications\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  ")
endif()

# The links are made in the build tree and installed as links, so that the install manifest
# and the package list them like any other file.
foreach(entry IN LISTS linked_programs)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 target)
  cmake_path(ABSOLUTE_PATH target BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" OUTPUT_VARIABLE target_full)
  file(RELATIVE_PATH relative "${CMAKE_INSTALL_FULL_BINDIR}" "${target_full}")
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/install-links)
  file(CREATE_LINK "${relative}" ${CMAKE_BINARY_DIR}/install-links/${name} SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/install-links/${name} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()

# The user units name the programs by absolute path, so they are written at install time
# for the prefix being installed to (`cmake --install --prefix` may differ from the
# configured one). The socket-activated service's units name the app group, whose container
# holds the socket. Both mount units come from one template: they differ only in what they
# need, what they are ordered after and where their settings are.
set(unit_templates
  ${CMAKE_SOURCE_DIR}/service/systemd/velmora-service@.service.in
  ${CMAKE_SOURCE_DIR}/service/systemd/velmora-service@.socket.in
  ${CMAKE_SOURCE_DIR}/service/systemd/velmora-activated-service@.service.in)
if(TARGET lumatrove)
  list(APPEND unit_templates ${CMAKE_SOURCE_DIR}/host/systemd/lumatrove.service.in)
endif()
set(mount_template "")
if(TARGET velmora-mount)
  set(mount_template ${CMAKE_SOURCE_DIR}/hosts/fuse/systemd/velmora-mount@.service.in)
endif()
install(CODE "
  set(VELMORA_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  cmake_path(ABSOLUTE_PATH VELMORA_BINDIR BASE_DIRECTORY \"\${CMAKE_INSTALL_PREFIX}\" NORMALIZE)
  set(VELMORA_APP_GROUP \"${VELMORA_TEAM_IDENTIFIER}.vq\")
  # The reload of every unit that serves: a new process takes over from the unit's main one.
  file(READ \"${CMAKE_SOURCE_DIR}/service/systemd/reload-by-hand-over.inc\" VELMORA_RELOAD_BY_HAND_OVER)
  string(STRIP \"\${VELMORA_RELOAD_BY_HAND_OVER}\" VELMORA_RELOAD_BY_HAND_OVER)
  set(units)
  foreach(template IN ITEMS ${unit_templates})
    cmake_path(GET template STEM LAST_ONLY unit)
    configure_file(\"\${template}\" \"${CMAKE_BINARY_DIR}/install-units/\${unit}\" @ONLY)
    list(APPEND units \"\${unit}\")
  endforeach()
  if(NOT \"${mount_template}\" STREQUAL \"\")
    set(VELMORA_MOUNT_DESCRIPTION \"Velmora mount of %f\")
    set(VELMORA_MOUNT_NEEDS \"Wants=velmora-service@%i.service\nStopPropagatedFrom=velmora-service@%i.service\")
    set(VELMORA_MOUNT_AFTER \"velmora-service@%i.service\")
    set(VELMORA_MOUNT_SETTINGS mounts)
    configure_file(\"${mount_template}\" \"${CMAKE_BINARY_DIR}/install-units/velmora-mount@.service\" @ONLY)
    set(VELMORA_MOUNT_DESCRIPTION \"Velmora mount of the socket-activated service %i\")
    set(VELMORA_MOUNT_NEEDS \"Requires=velmora-service@%i.socket\")
    set(VELMORA_MOUNT_AFTER \"velmora-service@%i.socket velmora-activated-service@%i.service\")
    set(VELMORA_MOUNT_SETTINGS services)
    configure_file(\"${mount_template}\" \"${CMAKE_BINARY_DIR}/install-units/velmora-activated-mount@.service\" @ONLY)
    list(APPEND units velmora-mount@.service velmora-activated-mount@.service)
  endif()
  foreach(unit IN LISTS units)
    file(INSTALL \"${CMAKE_BINARY_DIR}/install-units/\${unit}\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VELMORA_INSTALL_USER_UNIT_DIR}\"
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
")

# Named after the package rather than the project, as Debian expects.
file(GLOB velmora_docs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${velmora_docs} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/velmora)
