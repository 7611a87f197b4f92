# Installation beside the executable, and the Debian package.
#
# `cmake --install <build> --prefix <dir>` puts:
#   bin/postbag                             the sealed executable, as built
#   share/man/man1/postbag.1.gz             the command
#   share/man/man5/postbag.cfg.5.gz         its configuration file
#   share/doc/postbag/README.md
#   share/doc/postbag/copyright             the licence, in Debian's format
#   share/doc/postbag/examples/postbag.cfg  the commented example
#   share/doc/postbag/examples/spool/       its sample source files
#   share/doc/postbag/examples/systemd/     service and timer units
#   share/doc/postbag/examples/cron/        a cron.d file
#   lib/systemd/system/postbag.{service,timer}  the same units, not enabled
#   lib/tmpfiles.d/postbag.conf             makes the MSGID serial lock file at boot
#   share/doc/postbag/examples/tmpfiles.d/  the same file
# The units and the cron file run the postbag of the prefix they are
# installed under: their /usr/bin/postbag and their PATH name that prefix's
# bin/ (a prefix of /usr leaves them as they are in examples/).
# `cpack -G DEB` in the build directory packs the same files under /usr, and
# beside them what only a Debian package needs:
#   share/doc/postbag/changelog.Debian.gz
#   share/lintian/overrides/postbag         the lintian tags answered

# The seal covers every byte of the executable, so the installed file must be
# the built file: no run path to rewrite at install time, and never stripped.
set_target_properties(postbag PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "")

set(POSTBAG_PACKAGE_MAINTAINER
    "postbag maintainers <maintainers@users.noreply.c-seed-2855885d.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(POSTBAG_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Where the systemd units go, under the prefix (empty: not installed)")
set(POSTBAG_TMPFILES_DIR "lib/tmpfiles.d"
    CACHE STRING "Where the tmpfiles.d entry goes with the units, under the prefix")
# The Debian revision of the package: 2.1.0-1 is the first package of 2.1.0.
set(POSTBAG_DEBIAN_REVISION 1)
set(POSTBAG_DEBIAN_VERSION ${PROJECT_VERSION}-${POSTBAG_DEBIAN_REVISION})

# Man pages and the changelog compressed as Debian wants them: gzip -9n keeps
# no name or time stamp, so the same sources give the same bytes.
set(debian_dir ${PROJECT_SOURCE_DIR}/cmake/debian)
set(staged ${PROJECT_BINARY_DIR}/packaging)
configure_file(${debian_dir}/changelog.in ${staged}/changelog.Debian @ONLY)
set(compressed)
foreach(source docs/postbag.1 docs/postbag.cfg.5 ${staged}/changelog.Debian)
  get_filename_component(name ${source} NAME)
  if(NOT IS_ABSOLUTE ${source})
    set(source ${PROJECT_SOURCE_DIR}/${source})
  endif()
  add_custom_command(OUTPUT ${staged}/${name}.gz
                     COMMAND gzip -9n -c ${source} > ${staged}/${name}.gz
                     DEPENDS ${source}
                     COMMENT "Compressing ${name}"
                     VERBATIM)
  list(APPEND compressed ${staged}/${name}.gz)
endforeach()
add_custom_target(postbag_compressed_docs ALL DEPENDS ${compressed})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${staged}/postbag.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${staged}/postbag.cfg.5.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${debian_dir}/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${staged}/changelog.Debian.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${debian_dir}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME postbag
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/examples/postbag.cfg
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/spool
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The units and the cron file are written anew at install time, when the
# prefix is known (`cmake --install --prefix` may change it; cpack installs
# under /usr): examples/ names the package's /usr/bin.
set(prefixed ${staged}/prefixed)
install(CODE "set(examples_source \"${PROJECT_SOURCE_DIR}/examples\")
  set(examples_output \"${prefixed}\")
  set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/prefixed_examples.cmake\")")
install(FILES ${prefixed}/systemd/postbag.service ${prefixed}/systemd/postbag.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/systemd)
install(FILES ${prefixed}/cron/postbag DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/cron)
install(FILES ${PROJECT_SOURCE_DIR}/examples/tmpfiles.d/postbag.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/tmpfiles.d)
if(POSTBAG_SYSTEMD_UNIT_DIR)
  install(FILES ${prefixed}/systemd/postbag.service ${prefixed}/systemd/postbag.timer
          DESTINATION ${POSTBAG_SYSTEMD_UNIT_DIR})
  install(FILES ${PROJECT_SOURCE_DIR}/examples/tmpfiles.d/postbag.conf
          DESTINATION ${POSTBAG_TMPFILES_DIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME postbag)
set(CPACK_PACKAGE_VENDOR "postbag maintainers")
set(CPACK_PACKAGE_CONTACT "${POSTBAG_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${POSTBAG_DEBIAN_REVISION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pack spooled text files into a FidoNet Type-2 packet")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${POSTBAG_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack writes the summary as the first line of Description and this text
# below it, each line indented, an empty line as " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "postbag is a batch tool for the sysop of a FidoNet-technology mail node.
It picks up the text files that other programs leave in spool directories
(announcements, reports, Internet mail with its own From:, To: and
Subject: lines) and packs each into one message of a single Type-2 packet
(FTS-0001), DDHHMMSS.PKT, ready for the node's tosser or mailer.

A configuration file names the node's own address, the node that is to
receive the packet, a packet password, the outbound directory and any
number of PACK lines: a file pattern, an echomail area or NET for netmail,
and the From, To and Subject of the messages, given on the line or taken
from each file's own heading lines. The packet appears under its final
name only once it is complete and synced, and packed files are deleted,
when asked, only after that. Run it by hand or from cron.")

# Depends is computed from the executable where dpkg-shlibdeps (dpkg-dev) is
# at hand; otherwise it names the C and C++ runtime libraries.
find_program(POSTBAG_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(POSTBAG_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

# The package holds the files of every install above and those of the
# component "debian", which a plain `cmake --install` leaves out.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};postbag;Unspecified;/;${PROJECT_BINARY_DIR};postbag;debian;/")

include(CPack)
