# What `cmake --install` puts where, and the download CPack makes of it: from the
# windows preset a zip to unpack anywhere, from the release preset a Debian
# package. Only tapeloom, tapeloom-helper (which a run takes from tapeloom's own
# folder, so it goes beside it) and their documents are installed; the tests,
# stand-ins and benchmarks stay in the build folder.

# Installing takes tapeloom as built instead of building every test first, so a
# package costs one target's build, which brings tapeloom-helper along
# (scripts/package builds it before cpack).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
# Independent of the umask of whoever makes the package.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_PACKAGE_NAME tapeloom)
# The package's maintainer is whoever signs the changelog's latest entry, so
# the two never disagree.
file(READ ${PROJECT_SOURCE_DIR}/packaging/changelog tapeloom_changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/changelog)
if(NOT tapeloom_changelog MATCHES "\n -- ([^\n]+>)  ")
  message(FATAL_ERROR "packaging/changelog: no \" -- Name <address>  date\" line ends its latest entry")
endif()
set(CPACK_PACKAGE_CONTACT "${CMAKE_MATCH_1}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "records screen videos of an AI coding agent at work")
set(CPACK_PACKAGE_DESCRIPTION "\
tapeloom starts a coding agent on the task a scenario file gives, records
the screen with FFmpeg until the agent signals completion, and can make a
vertical copy for short-video platforms. Every command prints one JSON
object, for scripts and agents.")
set(CPACK_STRIP_FILES ON)

# The notices that the licences of the software compiled into tapeloom ask its
# copies to carry, for what this build really links in: yaml-cpp when it is
# built here rather than taken as the system's shared library, nlohmann-json
# (headers only) always, GCC's runtime when linked statically (the Windows
# build and the release preset), mingw-w64's runtime in the Windows build.
# GoogleTest goes into the tests only.
include(cmake/Notices.cmake)

if(WIN32)
  # Flat, because Explorer's "Extract All" already makes a folder named after the zip.
  install(TARGETS tapeloom tapeloom-helper RUNTIME DESTINATION .)
  install(FILES README.md LICENSE ${TAPELOOM_NOTICES} DESTINATION .)
  # Beside README.md as in the source tree, so that its link to it holds.
  install(FILES docs/reference.md DESTINATION docs)
  # The examples for Windows: the Linux ones name Linux paths.
  install(DIRECTORY scenarios/ DESTINATION scenarios FILES_MATCHING PATTERN "*.md"
          PATTERN "linux-*" EXCLUDE)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME tapeloom-${PROJECT_VERSION}-windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  include(GNUInstallDirs)
  install(TARGETS tapeloom tapeloom-helper RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Only the examples whose paths hold on Linux.
  install(DIRECTORY scenarios/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
          FILES_MATCHING PATTERN "linux-*.md")

  # Debian wants the licence of everything in the binary in the doc folder's
  # copyright file: ours, taken from LICENSE, and those of the compiled-in
  # software (Notices.cmake).
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE tapeloom_license)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS LICENSE)
  if(NOT tapeloom_license MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.*)")
    message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line followed by the terms")
  endif()
  set(TAPELOOM_COPYRIGHT "${CMAKE_MATCH_1}")
  # The format's continuation lines: indented by one space, "." for an empty line.
  string(STRIP "${CMAKE_MATCH_2}" tapeloom_terms)
  string(REPLACE "\n\n" "\n.\n" tapeloom_terms "${tapeloom_terms}")
  string(REPLACE "\n" "\n " TAPELOOM_LICENSE_TEXT " ${tapeloom_terms}")
  configure_file(cmake/copyright.in copyright @ONLY)
  install(FILES README.md ${PROJECT_BINARY_DIR}/copyright ${TAPELOOM_NOTICES}
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The manual pages are made from README.md (tapeloom-helper's of its frame
  # alone) and the changelog compressed, as Debian wants both, with gzip -9n so
  # that the same sources give the same bytes. A native package's changelog is
  # changelog.gz. They are made with tapeloom, because a package is made after
  # building tapeloom alone.
  add_custom_command(
    OUTPUT tapeloom.1.gz tapeloom-helper.1.gz changelog.gz
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/manpage.sh ${PROJECT_SOURCE_DIR}/README.md
            ${PROJECT_SOURCE_DIR}/packaging/tapeloom.1.in ${PROJECT_SOURCE_DIR}/packaging/changelog
            ${PROJECT_VERSION} tapeloom.1
    COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/manpage.sh ${PROJECT_SOURCE_DIR}/README.md
            ${PROJECT_SOURCE_DIR}/packaging/tapeloom-helper.1.in
            ${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_VERSION} tapeloom-helper.1
    COMMAND sh -c "gzip -9nc \"$1\" >\"$2\"" sh tapeloom.1 tapeloom.1.gz
    COMMAND sh -c "gzip -9nc \"$1\" >\"$2\"" sh tapeloom-helper.1 tapeloom-helper.1.gz
    COMMAND sh -c "gzip -9nc \"$1\" >\"$2\"" sh ${PROJECT_SOURCE_DIR}/packaging/changelog changelog.gz
    DEPENDS packaging/manpage.sh packaging/tapeloom.1.in packaging/tapeloom-helper.1.in
            packaging/changelog README.md
    COMMENT "Making tapeloom.1.gz, tapeloom-helper.1.gz and changelog.gz"
    VERBATIM)
  add_custom_target(tapeloom_debian_docs DEPENDS tapeloom.1.gz tapeloom-helper.1.gz changelog.gz)
  add_dependencies(tapeloom tapeloom_debian_docs)
  install(FILES ${PROJECT_BINARY_DIR}/tapeloom.1.gz ${PROJECT_BINARY_DIR}/tapeloom-helper.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES docs/reference.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

  if(TAPELOOM_STATIC)
    # Every symbol bound at start, as Debian's hardening asks; with the C++
    # runtime linked in there are only the C library's to bind.
    target_link_options(tapeloom PRIVATE -Wl,-z,now)
    target_link_options(tapeloom-helper PRIVATE -Wl,-z,now)
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION video)
  # With the release preset's static C++ runtime and yaml-cpp, dpkg-shlibdeps
  # finds just the C library; ffmpeg and xterm are started as programs, where
  # it cannot see them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, xterm")
  # Xlib is opened with dlopen when windows or monitors are first needed, out
  # of dpkg-shlibdeps' sight; `version` and `verify` never load it. libXtst
  # likewise, when a prompt is typed.
  # xterm draws the agent in DejaVu Sans Mono, and what that font lacks of the
  # agent's glyphs (its arrows and corners) in Symbola; without them those
  # are boxes in the video.
  # Xvfb is the display of a run where there is none: servers, CI, containers.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "libx11-6, libxrandr2, libxinerama1, libxtst6, fonts-dejavu-core, fonts-symbola, xvfb")
  # The control files get Debian's modes whatever the umask of the build.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
