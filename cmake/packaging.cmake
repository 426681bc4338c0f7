# What `cmake --install` puts where, and the packages CPack makes of it: a
# Debian package on Linux, a zip archive for Windows.
include(GNUInstallDirs)

set(GOCL_PACKAGE_MAINTAINER "The gocl developers <gocl@example.org>"
    CACHE STRING "Maintainer named in the packages")

if(WIN32)
  install(TARGETS gocl RUNTIME DESTINATION .)
  if(TARGET gocl-server)
    install(TARGETS gocl-server RUNTIME DESTINATION .)
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION . RENAME README.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "gocl-${PROJECT_VERSION}-win64")
else()
  # Two packages, so that a client-only user gets no service, conffile or
  # Redis library: gocl (the client) and gocl-server (the server, its unit
  # and options file). Each has its own manual page, copyright, changelog
  # and lintian overrides.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME gocl)
  set(CPACK_DEBIAN_SERVER_PACKAGE_NAME gocl-server)
  set(packages client gocl)
  install(TARGETS gocl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
  if(TARGET gocl-server)
    list(APPEND packages server gocl-server)
    install(TARGETS gocl-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
    # Relative to the prefix: /usr/lib/systemd/system in the package, a
    # directory systemd also reads under /usr/local.
    install(FILES ${CMAKE_SOURCE_DIR}/service/gocl-server.service DESTINATION lib/systemd/system COMPONENT server)
    install(FILES ${CMAKE_SOURCE_DIR}/service/gocl-server.default DESTINATION /etc/default RENAME gocl-server
            COMPONENT server)
    # Its settings, read again on reload; the options above replace them.
    install(FILES ${CMAKE_SOURCE_DIR}/service/gocl-server.conf DESTINATION /etc/gocl-server COMPONENT server)
    # The renewal hook the documentation names, for certbot's deploy hooks.
    install(PROGRAMS ${CMAKE_SOURCE_DIR}/service/certbot-deploy-hook
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/gocl-server/examples COMPONENT server)
    # The conffile, and the scripts that enable and start the unit on
    # install, restart it on upgrade and stop it on removal.
    set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
        ${CMAKE_SOURCE_DIR}/service/conffiles ${CMAKE_SOURCE_DIR}/service/postinst
        ${CMAKE_SOURCE_DIR}/service/prerm ${CMAKE_SOURCE_DIR}/service/postrm)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  endif()

  # Manual pages and the changelog are installed compressed, without time
  # stamps, as Debian expects; the version comes from the project.
  set(compressed_docs)
  set(VERSION ${PROJECT_VERSION})
  foreach(page gocl gocl-server)
    configure_file(${CMAKE_SOURCE_DIR}/doc/${page}.1 ${CMAKE_BINARY_DIR}/doc/${page}.1 @ONLY)
    list(APPEND compressed_docs ${CMAKE_BINARY_DIR}/doc/${page}.1)
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/doc/changelog ${CMAKE_BINARY_DIR}/doc/changelog COPYONLY)
  list(APPEND compressed_docs ${CMAKE_BINARY_DIR}/doc/changelog)
  set(compressed_outputs)
  foreach(doc IN LISTS compressed_docs)
    add_custom_command(OUTPUT ${doc}.gz COMMAND gzip -9 -n -c ${doc} > ${doc}.gz DEPENDS ${doc} VERBATIM)
    list(APPEND compressed_outputs ${doc}.gz)
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${compressed_outputs})

  while(packages)
    list(POP_FRONT packages component package)
    # Stripped as Debian strips: the compilers' notes go too.
    install(CODE "execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment --remove-section=.note
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${package}\" COMMAND_ERROR_IS_FATAL ANY)"
            COMPONENT ${component})
    install(FILES ${CMAKE_BINARY_DIR}/doc/${package}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT ${component})
    install(FILES ${CMAKE_BINARY_DIR}/doc/changelog.gz ${CMAKE_SOURCE_DIR}/doc/copyright ${CMAKE_SOURCE_DIR}/README.md
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    install(FILES ${CMAKE_SOURCE_DIR}/doc/lintian/${package} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            COMPONENT ${component})
    list(APPEND CPACK_COMPONENTS_ALL ${component})
  endwhile()

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SOURCE gocl)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GOCL_PACKAGE_MAINTAINER}")
  set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS gocl)
  # The unit's supplementary group, which reads the TLS key in
  # /etc/ssl/private: systemd refuses to start a unit whose group is missing.
  set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS ssl-cert)
  # The client loads OpenSSL only for a tls:// server, and trusts the
  # system's authorities there, so neither is found as a dependency.
  set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "libssl3, ca-certificates")
  set(CPACK_COMPONENT_CLIENT_DESCRIPTION
      "console chat client for a room-based chat server
gocl connects to a chat server over TCP or TLS, puts its user in a room
named by a 128-byte identifier, claims a user name and relays typed lines
to the room and the room's messages to the console, with a line editor of
its own at a terminal.")
  set(CPACK_COMPONENT_SERVER_DESCRIPTION
      "room server for the gocl chat client
gocl-server hosts the rooms that gocl joins, over TCP and TLS, on one node
or on many that share their rooms through Redis. It runs as a hardened
systemd service, drains its members on stop, and serves metrics and a
health check.")
endif()

set(CPACK_PACKAGE_NAME gocl)
set(CPACK_PACKAGE_VENDOR "The gocl developers")
set(CPACK_PACKAGE_CONTACT "${GOCL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
