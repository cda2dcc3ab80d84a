# The Debian package, built by CPack from what `cmake --install` installs:
#   cpack -G DEB --config <build>/CPackConfig.cmake    (scripts/package.sh does it all)
# Its run-time dependencies are computed by dpkg-shlibdeps from the installed programs and
# modules; fuse3 is added for mount.fuse3 and fusermount3, which the programs run.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "velmora")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Corvantix")
set(CPACK_PACKAGE_CONTACT "Velmora maintainers <maintainers@velmora.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "user-space file-system bridge to a host application's file service")
set(CPACK_PACKAGE_DESCRIPTION "Velmora mounts the folders a host application serves over its local file service \
through FUSE (velmora-mount, a mount helper for mount -t fuse.velmora-mount and fstab), ships a reference \
file service (velmora-service), and badges repository folders in file managers (velmora-finder). \
systemd user units serve and mount a directory per user.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
# Maintainer scripts: refresh the icon caches and nothing more (see packaging/debian/).
# They are copied with their modes, since dpkg runs them directly.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
