# Install rules: the program, its manual pages and sample files for
# operators; the package library with its headers, a CMake package
# configuration and a pkg-config file for the package's other tools.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS qmzbatch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Headers keep their "common/..." names, so installed headers include each
# other as they do in the tree.
install(TARGETS talvern EXPORT talvernTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/talvern)

set(TALVERN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/talvern)
install(EXPORT talvernTargets NAMESPACE talvern:: DESTINATION ${TALVERN_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/talvernConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/talvernConfig.cmake
                              INSTALL_DESTINATION ${TALVERN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/talvernConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/talvernConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/talvernConfigVersion.cmake
        DESTINATION ${TALVERN_CMAKE_DIR})

# The pkg-config file is written when installing, so that it names the
# prefix actually installed to (cmake --install --prefix may name another
# than the configured one).
# The library's users must see its types as it does: 64-bit off_t and
# time_t where the C library makes them a choice.
list(TRANSFORM TALVERN_LARGEFILE_DEFINITIONS PREPEND "-D" OUTPUT_VARIABLE TALVERN_PC_CFLAGS)
string(REPLACE ";" " " TALVERN_PC_CFLAGS "${TALVERN_PC_CFLAGS}")
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(TALVERN_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(TALVERN_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}/talvern\")
  foreach(dir LIBDIR INCLUDEDIR)
    if(NOT IS_ABSOLUTE \"\${TALVERN_PC_\${dir}}\")
      set(TALVERN_PC_\${dir} \"\\\${prefix}/\${TALVERN_PC_\${dir}}\")
    endif()
  endforeach()
  set(TALVERN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(TALVERN_PC_CFLAGS \"${TALVERN_PC_CFLAGS}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/talvern.pc.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/talvern.pc\" @ONLY)
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/talvern.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The pages name the version of project(): they are configured into man/ of
# the build tree, and installed from there.
foreach(page qmzbatch.1 config.qmz.5)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${PROJECT_BINARY_DIR}/man/${page} @ONLY)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/man/qmzbatch.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/man/config.qmz.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
# The helper that asks whether a file waits and runs a node's job, for the
# systemd unit and the cron table's job line (which finds it on its PATH).
install(PROGRAMS ${PROJECT_SOURCE_DIR}/debian/qmzbatch-node DESTINATION libexec/talvern)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/config.qmz
              ${PROJECT_SOURCE_DIR}/examples/passwd
              ${PROJECT_SOURCE_DIR}/examples/talvern.cron
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
