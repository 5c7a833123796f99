# The Debian package (cpack -G DEB): the program, its manual pages, the
# sample files and the package library, installed under /usr.
set(CPACK_PACKAGE_NAME talvern)
set(CPACK_PACKAGE_VENDOR "TALVERN")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FTN to Internet gateway: qmzbatch and the package library")
set(CPACK_PACKAGE_DESCRIPTION
    "qmzbatch queues everything waiting in an FTN node's batch directory as one\n\
archived qmz job in a Binkley-style outbound, for the FTN mailer to send.\n\
The package also holds the static library, headers, CMake package\n\
configuration and pkg-config file for the gateway's other tools.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "TALVERN maintainers <talvern@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
# The dependencies of the program come from dpkg-shlibdeps (libc6 only:
# the C++ runtime is linked in).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The sample configuration packs with zip; any archiver will do.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zip")

include(CPack)
