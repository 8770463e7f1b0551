# What `make install` and the Debian package (`make package`) put on a machine:
#   bin/                          ostrolen-agent, ostrolen-tool
#   share/man/man1/               ostrolen-agent.1.gz, ostrolen-tool.1.gz (gzip -9n)
#   share/ostrolen/sql/           the server-side SQL a new installation loads
#   share/doc/ostrolen/           README, the guides (operations.md, backups.md, security.md,
#                                 data-access.md, development.md), copyright,
#                                 examples/ostrolen-alerts.yml
#   /etc/ostrolen/ostrolen.conf   the commented example of the site settings (a conffile; never
#                                 overwrites an existing one on `make install`)
#   /var/lib/ostrolen/            the default backup directory, mode 0700 (package only)
include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS ostrolen-agent ostrolen-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages: the version goes into the page footer, then they are compressed as Debian
# expects (maximum compression, no name or time stamp in the gzip header).
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(man_gz)
foreach(page ostrolen-agent.1 ostrolen-tool.1)
  configure_file(${CMAKE_SOURCE_DIR}/doc/man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
    COMMAND ${GZIP_EXECUTABLE} -9n -c ${CMAKE_BINARY_DIR}/man/${page} > ${CMAKE_BINARY_DIR}/man/${page}.gz
    DEPENDS ${CMAKE_BINARY_DIR}/man/${page}
    VERBATIM)
  list(APPEND man_gz ${CMAKE_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(manpages ALL DEPENDS ${man_gz})
install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Server-side SQL of a new installation, loaded in this order into the `postgres` database:
# the scheduler's tables the agent reads and writes, the suite's plan, backup definitions,
# server card, job list and directory/disk helpers, and the backup consent function.
# Not shipped: 30_suite_db.sql and 35_iv_table_columns.sql create the demo database
# `ostrolen` with its sample companies; 40_suite_tasks.sql and sql/suite/ are stand-ins for
# the suite's own mail, module and ARES functions that only record their calls (loaded into
# a real suite database they would replace the working functions); sql/demo/ is the demo plan.
set(OSTROLEN_INSTALL_SQL sql/10_timetable.sql sql/20_suite.sql sql/60_backup.sql)
install(FILES ${OSTROLEN_INSTALL_SQL} DESTINATION ${CMAKE_INSTALL_DATADIR}/ostrolen/sql)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README)
# The guides beside the front door, one per reader.
set(OSTROLEN_INSTALL_GUIDES doc/operations.md doc/backups.md doc/security.md doc/data-access.md
                            doc/development.md)
install(FILES ${OSTROLEN_INSTALL_GUIDES} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The site settings live where both programs read them, whatever the prefix. `make install`
# never replaces an administrator's file; the package marks it as a conffile, so changes
# survive upgrades.
install(CODE "
  if(NOT EXISTS \"\$ENV{DESTDIR}/etc/ostrolen/ostrolen.conf\")
    file(INSTALL \"${CMAKE_SOURCE_DIR}/doc/ostrolen.conf\" DESTINATION \"/etc/ostrolen\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()")
install(FILES doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The example alerting rules for the agent's metrics (see README, "Operations").
install(FILES doc/examples/ostrolen-alerts.yml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The Debian package. Library dependencies come from the binaries (dpkg-shlibdeps); the
# agent runs pg_dump, pg_restore and pg_basebackup, hence postgresql-client.
set(OSTROLEN_PACKAGE_MAINTAINER "Ostrolen maintainers <ostrolen@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrolen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${OSTROLEN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "maintenance agent of the Ostrolen suite's PostgreSQL server")
set(CPACK_PACKAGE_DESCRIPTION
    "The job scheduler starts ostrolen-agent once per scheduled task: it backs up,\n"
    "vacuums and reindexes the suite's databases, removes orphaned temporary\n"
    "schemas, triggers e-mail, EET resends and module starts, and logs every step\n"
    "to the scheduler's log table. ostrolen-tool encrypts plan credentials, listens\n"
    "to the SQL trace and inspects, verifies and restores backups.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS postgresql-client)
# The example settings are the administrator's once installed; the default backup directory
# is private to root until it is given to the agent's user.
set(deb_extra ${CMAKE_BINARY_DIR}/debian-extra)
file(WRITE ${deb_extra}/conffiles "/etc/ostrolen/ostrolen.conf\n")
file(WRITE ${deb_extra}/postinst "#!/bin/sh\nset -e\nif [ \"$1\" = configure ] && [ ! -e /var/lib/ostrolen ]; then\n    install -d -m 0700 -o root -g root /var/lib/ostrolen\nfi\n")
file(CHMOD ${deb_extra}/postinst PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb_extra}/conffiles ${deb_extra}/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
