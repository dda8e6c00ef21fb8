# The Debian package, kelvra-sync_<version>-<revision>_<arch>.deb, made by
# CPack's DEB generator from the install rules below: the three programs in
# /usr/bin, the systemd unit in /lib/systemd/system, and the documentation in
# /usr/share/doc/kelvra-sync. The files it is made of live in packaging/.
# `make package` runs it on a Release build; the package tests (tests/deploy)
# on the Debug test tree. Linux only: included for non-Windows builds.

set(KELVRA_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The package's version is the program's own (what --version prints and the
# status document reports), so that dpkg and the server never disagree; the
# Debian revision comes from the newest entry of the package's changelog.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/common/process_state.h _kelvra_version_line
     REGEX "ServerVersion\\[\\] = \"[^\"]+\"")
string(REGEX MATCH "\"([^\"]+)\"" _ "${_kelvra_version_line}")
set(KELVRA_VERSION "${CMAKE_MATCH_1}")
file(STRINGS ${KELVRA_PACKAGING_DIR}/debian/changelog _kelvra_changelog_top LIMIT_COUNT 1)
string(REGEX MATCH "^kelvra-sync \\(([^)-]+)-([^)]+)\\)" _ "${_kelvra_changelog_top}")
if(NOT CMAKE_MATCH_1 STREQUAL KELVRA_VERSION)
  message(WARNING "packaging/debian/changelog's newest entry (${CMAKE_MATCH_1}) is not the "
                  "program's version ${KELVRA_VERSION}: add an entry for it")
endif()
set(KELVRA_DEBIAN_REVISION "${CMAKE_MATCH_2}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/src/common/process_state.h
             ${KELVRA_PACKAGING_DIR}/debian/changelog)

# Debian wants the changelog compressed to the maximum and without a time
# stamp in the gzip header (-n), so that rebuilds give the same bytes.
set(_kelvra_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9 -n -c ${KELVRA_PACKAGING_DIR}/debian/changelog
                OUTPUT_FILE ${_kelvra_changelog_gz} RESULT_VARIABLE _kelvra_gzip_result)
if(NOT _kelvra_gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/debian/changelog failed: ${_kelvra_gzip_result}")
endif()

set(_kelvra_doc share/doc/kelvra-sync)
install(TARGETS kelvra-sync-server kelvra-admin RUNTIME DESTINATION bin)
if(TARGET kelvra-sync)
  install(TARGETS kelvra-sync RUNTIME DESTINATION bin)
endif()
# Absolute: Debian 12 keeps units in /lib (not /usr/lib) until the move to
# /usr is finished; the rest goes below the package prefix, /usr.
install(FILES ${KELVRA_PACKAGING_DIR}/systemd/kelvra-sync.service DESTINATION /lib/systemd/system)
install(FILES ${KELVRA_PACKAGING_DIR}/debian/copyright ${_kelvra_changelog_gz}
              ${PROJECT_SOURCE_DIR}/docs/deploy.md ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${_kelvra_doc})
# The nginx site of docs/deploy.md, the very file the nginx test runs.
install(FILES ${KELVRA_PACKAGING_DIR}/nginx/kelvra-sync.conf DESTINATION ${_kelvra_doc}/examples/nginx)

set(KELVRA_PACKAGE_MAINTAINER "Kelvra Sync authors <maintainers@kelvra-sync.example>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvra-sync)
set(CPACK_PACKAGE_VERSION ${KELVRA_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KELVRA_DEBIAN_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGE_CONTACT "${KELVRA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVRA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "Kelvra Sync authors")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-hosted file synchronisation relay server")
# The extended description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Sync clients on a person's devices register or log in, push the metadata of
changed files, upload the content chunks the server lacks and pull the
changes of the account's other devices, over HTTP behind a TLS-terminating
reverse proxy.

This package holds the relay server (kelvra-sync-server), its operator's
tool (kelvra-admin), the sync client (kelvra-sync), and a hardened systemd
unit that runs the server as the kelvra-sync system user with its data in
/var/lib/kelvra-sync, listening on loopback.")
# The libraries the programs link, found by dpkg-shlibdeps (from dpkg-dev);
# adduser for the maintainer scripts, procps for the unit's /bin/kill.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${KELVRA_PACKAGING_DIR}/debian/postinst
    ${KELVRA_PACKAGING_DIR}/debian/prerm
    ${KELVRA_PACKAGING_DIR}/debian/postrm)
# Maintainer scripts 0755 and the other control files 0644, whatever the
# checkout's permissions are.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Directories 0755 whatever the umask of the user who builds.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
