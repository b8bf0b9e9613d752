# Installation and the Debian package. The top-level CMakeLists.txt includes this file last, once
# the trickle target exists. The version is the project version and is defined nowhere else.
include(GNUInstallDirs)

# Directories created by the install (and so in the package) do not depend on the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS trickle RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page gets the version filled in and is compressed, as Debian installs manual pages.
set(TRICKLE_MAN_PAGE ${PROJECT_BINARY_DIR}/man/trickle.1)
configure_file(${PROJECT_SOURCE_DIR}/man/trickle.1 ${TRICKLE_MAN_PAGE} @ONLY)
find_program(TRICKLE_GZIP gzip)
if(TRICKLE_GZIP)
  add_custom_command(
    OUTPUT ${TRICKLE_MAN_PAGE}.gz
    COMMAND ${TRICKLE_GZIP} -9 --no-name --keep --force ${TRICKLE_MAN_PAGE}
    DEPENDS ${TRICKLE_MAN_PAGE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(trickle_man ALL DEPENDS ${TRICKLE_MAN_PAGE}.gz)
  install(FILES ${TRICKLE_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES ${TRICKLE_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trickle)
# Debian has an unrelated package named trickle (a bandwidth shaper) with its own
# /usr/bin/trickle. The package has a name of its own, so apt never takes one for a version of
# the other, and declares the conflict over the command, so dpkg refuses to install it beside
# that one instead of overwriting its file.
set(CPACK_DEBIAN_PACKAGE_NAME trickle-copy)
set(CPACK_DEBIAN_PACKAGE_CONFLICTS trickle)
set(CPACK_PACKAGE_VENDOR "trickle developers")
set(CPACK_PACKAGE_CONTACT "trickle developers <trickle@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "copy one file over a connection that breaks, resuming where it stopped")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the first line of the package's description; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "trickle copies one file from a network mount to a local disk in 32 KiB blocks and
commits every block to the target at once, so the target's length is always the
point where the copy continues. A failed or short read of the source is reported,
the source reopened and the copy continued; running the same command again
continues an interrupted copy. A progress bar shows how far it has come.")
# The binary keeps its symbols (CPACK_STRIP_FILES stays off): the location in a
# "Runtime error" line is mapped back to the source with addr2line on the installed file.
find_program(TRICKLE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TRICKLE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
