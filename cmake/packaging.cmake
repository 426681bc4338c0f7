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
  install(TARGETS gocl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set(manual_pages gocl)
  if(TARGET gocl-server)
    install(TARGETS gocl-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    list(APPEND manual_pages gocl-server)
    # The service, neither enabled nor started by installing, and its options.
    install(FILES ${CMAKE_SOURCE_DIR}/service/gocl-server.service DESTINATION /lib/systemd/system)
    install(FILES ${CMAKE_SOURCE_DIR}/service/gocl-server.default DESTINATION /etc/default RENAME gocl-server)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/service/conffiles)
  endif()

  # Manual pages and the changelog are installed compressed, without time
  # stamps, as Debian expects; the version comes from the project.
  set(compressed_docs)
  foreach(page IN LISTS manual_pages)
    set(VERSION ${PROJECT_VERSION})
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

  foreach(page IN LISTS manual_pages)
    install(FILES ${CMAKE_BINARY_DIR}/doc/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  install(FILES ${CMAKE_BINARY_DIR}/doc/changelog.gz ${CMAKE_SOURCE_DIR}/doc/copyright ${CMAKE_SOURCE_DIR}/README.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GOCL_PACKAGE_MAINTAINER}")
endif()

set(CPACK_PACKAGE_NAME gocl)
set(CPACK_PACKAGE_VENDOR "The gocl developers")
set(CPACK_PACKAGE_CONTACT "${GOCL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console chat client for a room-based chat server")
set(CPACK_PACKAGE_DESCRIPTION
    "gocl connects to a chat server over TCP, puts its user in a room named by a
128-byte identifier, claims a user name and relays typed lines to the room
and the room's messages to the console. gocl-server hosts such rooms.")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
