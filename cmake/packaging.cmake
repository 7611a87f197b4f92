# Installation beside the executable, and the Debian package.
#
# `cmake --install <build> --prefix <dir>` puts:
#   bin/postbag                             the sealed executable, as built
#   share/man/man1/postbag.1                the command
#   share/man/man5/postbag.cfg.5            its configuration file
#   share/doc/postbag/README.md
#   share/doc/postbag/examples/postbag.cfg  the commented example
#   share/doc/postbag/examples/spool/       its sample source files
# `cpack -G DEB` in the build directory packs the same files under /usr.

# The seal covers every byte of the executable, so the installed file must be
# the built file: no run path to rewrite at install time, and never stripped.
set_target_properties(postbag PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "")

install(FILES ${PROJECT_SOURCE_DIR}/docs/postbag.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/postbag.cfg.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/postbag.cfg
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/spool
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(POSTBAG_PACKAGE_MAINTAINER
    "postbag maintainers <maintainers@users.noreply.c-seed-2855885d.example>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME postbag)
set(CPACK_PACKAGE_VENDOR "postbag maintainers")
set(CPACK_PACKAGE_CONTACT "${POSTBAG_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "pack spooled text files into a FidoNet Type-2 packet")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${POSTBAG_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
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

include(CPack)
