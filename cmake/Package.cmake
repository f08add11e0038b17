# The Debian package of the desktop application, made by CPack from the
# install rules (desktop/packaging): kovra-desktop_0.1.0_<arch>.deb, its
# library dependencies worked out by dpkg-shlibdeps. `make package` builds it
# from a release tree of its own (build-package/) and checks it with lintian.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kovra-desktop)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_VENDOR "Kovra developers")
set(CPACK_PACKAGE_CONTACT "Kovra developers <dev@kovra.dev>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "distributes game builds inside a studio")
# The long description as the control file shows it: lines under 80 columns.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Kovra fetches game builds from a studio's build server into checkout\n"
  "folders and publishes build folders to it. Files travel as content-defined\n"
  "chunks kept once in a local store, so a fetch or a publish moves only what\n"
  "the other side lacks, and everything that arrives is verified against its\n"
  "hash.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Folders 0755 and files as installed, whatever the builder's umask.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
# Only the binary package; the sources travel by git.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
