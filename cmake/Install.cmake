# What `cmake --install` puts under the prefix, and the Debian package made from it:
#   bin/                         qvsso-server, qvsso, qvsso-keygen
#   lib/                         libQvSSOServer.so and the web-services libraries it runs on,
#                                libqvsso-client.so for products
#   include/qvsso/               the client's public headers
#   lib/cmake/QvSSOClient/       find_package(QvSSOClient CONFIG) giving QvSSO::Client
#   lib/pkgconfig/               qvsso-client.pc
#   lib/systemd/user/            qvsso-server.service, qvsso-server@.service (one per named account)
#   share/dbus-1/interfaces/     com.quorvane.QvSSO1.xml, the D-Bus interface
#   share/dbus-1/services/       com.quorvane.QvSSO1.service, which starts the server on a first call
#   share/doc/qvsso/             README.md, LICENSE
#   share/man/man1/              qvsso.1, qvsso-server.1, qvsso-keygen.1
#   share/bash-completion/completions/qvsso, share/zsh/vendor-completions/_qvsso
# Nothing of the tests, benchmarks or fuzzers is installed.
include(CMakePackageConfigHelpers)

set(QVSSO_SERVER_LIBRARIES QvSSOServer QvWebServices QvWebServicesUI)
foreach(library ${QVSSO_SERVER_LIBRARIES} QvSSOClient)
  set_target_properties(${library} PROPERTIES INSTALL_RPATH "$ORIGIN")
endforeach()
foreach(library ${QVSSO_SERVER_LIBRARIES})
  set_target_properties(${library} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()

install(TARGETS qvsso-server qvsso qvsso-keygen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The server library and its web-services libraries are for the host program: no headers, no
# link symlink that a developer would build against.
install(TARGETS ${QVSSO_SERVER_LIBRARIES} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)

install(TARGETS QvSSOClient EXPORT QvSSOClientTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES client/QvSSOClient.h client/ClientExport.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qvsso)

set(QVSSO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QvSSOClient)
install(EXPORT QvSSOClientTargets NAMESPACE QvSSO:: DESTINATION ${QVSSO_CMAKE_DIR})
configure_package_config_file(cmake/QvSSOClientConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QvSSOClientConfig.cmake INSTALL_DESTINATION ${QVSSO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QvSSOClientConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QvSSOClientConfig.cmake ${PROJECT_BINARY_DIR}/QvSSOClientConfigVersion.cmake
  DESTINATION ${QVSSO_CMAKE_DIR})

# pkg-config: the paths are relative to the .pc file's own place, so the file holds for any
# prefix the install is given at install time.
file(RELATIVE_PATH QVSSO_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(cmake/qvsso-client.pc.in ${PROJECT_BINARY_DIR}/qvsso-client.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qvsso-client.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The user service. ExecStart names the program by its absolute path, so the unit is written when
# it is installed, for the prefix it is installed to (cmake --install --prefix, or the package's
# /usr).
install(CODE "
  set(QVSSO_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(QVSSO_UNIT_DATAROOTDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/qvsso-server.service.in\"
                 \"${PROJECT_BINARY_DIR}/unit/qvsso-server.service\" @ONLY)
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/qvsso-server@.service.in\"
                 \"${PROJECT_BINARY_DIR}/unit/qvsso-server@.service\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/unit/qvsso-server.service ${PROJECT_BINARY_DIR}/unit/qvsso-server@.service
  DESTINATION lib/systemd/user)

# The D-Bus interface and the session bus's activation file. Exec names the program by its
# absolute path as the unit does; with systemd the bus starts the user service instead.
install(CODE "
  set(QVSSO_UNIT_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/host/dbus/com.quorvane.QvSSO1.service.in\"
                 \"${PROJECT_BINARY_DIR}/dbus/com.quorvane.QvSSO1.service\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/dbus/com.quorvane.QvSSO1.service
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/dbus-1/services)
install(FILES host/dbus/com.quorvane.QvSSO1.xml DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/dbus-1/interfaces)

install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvsso)

# Manual pages, written in roff, and the tool's shell completion, where bash-completion and zsh
# look for them.
install(FILES docs/man/qvsso.1 docs/man/qvsso-server.1 docs/man/qvsso-keygen.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES client/tool/completion/qvsso.bash
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME qvsso)
install(FILES client/tool/completion/_qvsso DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)

# The Debian package (scripts/package): dependencies from the shared-library scan.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvsso)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "QvSSO developers <qvsso@quorvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local single-sign-on broker for desktop products")
set(CPACK_PACKAGE_DESCRIPTION "QvSSO lets the desktop products of one user share one sign-in: they find the server in a per-user registry, connect over loopback TCP and ask it for the login state, tokens and dialogs. Holds the server, its user service, the qvsso tool and the client library for products.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES TRUE)
# The scan must find our own libraries in the staging tree, not on the system.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_INSTALL_LIBDIR})
include(CPack)
