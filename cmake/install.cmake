# What `cmake --install` puts in place, and the Debian package CPack builds from it
# (`cpack -G DEB` in the build folder, or the `package` target).
#
# Paths are relative to the install prefix (/usr in the package, /usr/local by default), except
# the system settings file: the agent looks for it under /etc/xdg whatever the prefix is.
include(GNUInstallDirs)

set(KELVORAN_XDG_CONFIG_DIR "/etc/xdg" CACHE PATH
    "The system configuration folder (XDG_CONFIG_DIRS' default) for the example settings.conf")
set(KELVORAN_POLKIT_RULES_DIR "${CMAKE_INSTALL_DATADIR}/polkit-1/rules.d" CACHE STRING
    "Where the polkit rule that lets a local user read the hardware serial number goes")
set(KELVORAN_PACKAGE_CONTACT "KELVORAN Timestamp maintainers <timestamp@kelvoran.example>"
    CACHE STRING "Maintainer field of the Debian package")
if(NOT IS_ABSOLUTE "${KELVORAN_XDG_CONFIG_DIR}")
  message(FATAL_ERROR "KELVORAN_XDG_CONFIG_DIR must be an absolute path")
endif()

set(KELVORAN_ICON_SIZES 16 22 24 32 48 64 128 256)
set(kelvoranHicolor "${CMAKE_INSTALL_DATADIR}/icons/hicolor")

install(TARGETS kelvoran-timestamp RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# The private HTTPS module, where the executable looks for it (KELVORAN_HTTP_MODULE_RELATIVE): a
# plug-in of this package alone, so in its own folder (KELVORAN_MODULE_DIR), without SONAME.
# Not executable (0644), as Debian ships shared objects.
install(TARGETS kelvoran-http LIBRARY DESTINATION "${KELVORAN_MODULE_DIR}"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The compilers' version notes (.comment) are of no use at run time; Debian's strip drops them too.
# The debug information stays: the package build splits it off into the -dbgsym package.
foreach(installed IN ITEMS "${CMAKE_INSTALL_BINDIR}/kelvoran-timestamp"
                           "${KELVORAN_MODULE_DIR}/kelvoran-http.so")
  install(CODE "execute_process(
    COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${installed}\"
    COMMAND_ERROR_IS_FATAL ANY)")
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/packaging/kelvoran-timestamp.desktop"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
foreach(size IN LISTS KELVORAN_ICON_SIZES)
  install(FILES "${PROJECT_SOURCE_DIR}/resources/icon-${size}.png"
          DESTINATION "${kelvoranHicolor}/${size}x${size}/apps" RENAME kelvoran-timestamp.png)
endforeach()
install(FILES "${PROJECT_SOURCE_DIR}/resources/icon.svg"
        DESTINATION "${kelvoranHicolor}/scalable/apps" RENAME kelvoran-timestamp.svg)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/kelvoran-timestamp.rules"
        DESTINATION "${KELVORAN_POLKIT_RULES_DIR}")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/settings.conf"
        DESTINATION "${KELVORAN_XDG_CONFIG_DIR}/kelvoran-timestamp")
# The manual page, compressed as Debian keeps them (-n: no name or time stamp, so the same page
# makes the same file).
find_program(KELVORAN_GZIP gzip REQUIRED)
set(kelvoranManPage "${PROJECT_BINARY_DIR}/packaging/kelvoran-timestamp.1.gz")
add_custom_command(OUTPUT "${kelvoranManPage}"
  COMMAND "${KELVORAN_GZIP}" -9 -n -c "${PROJECT_SOURCE_DIR}/packaging/kelvoran-timestamp.1"
          > "${kelvoranManPage}"
  DEPENDS "${PROJECT_SOURCE_DIR}/packaging/kelvoran-timestamp.1"
  VERBATIM)
add_custom_target(kelvoran_man_page ALL DEPENDS "${kelvoranManPage}")
# Whatever builds the agent alone and installs it (scripts/demo) has the page to install too.
add_dependencies(kelvoran-timestamp kelvoran_man_page)
install(FILES "${kelvoranManPage}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

# The copyright file (machine-readable, DEP-5) and the package's changelog, whose newest entry
# carries the version being built. Both go where Debian keeps them for every package.
set(KELVORAN_DEBIAN_VERSION "${PROJECT_VERSION}-${KELVORAN_BUILD_NUMBER}")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
configure_file("${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in"
               "${PROJECT_BINARY_DIR}/packaging/changelog.Debian" @ONLY)
set(kelvoranChangelog "${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz")
add_custom_command(OUTPUT "${kelvoranChangelog}"
  COMMAND "${KELVORAN_GZIP}" -9 -n -c "${PROJECT_BINARY_DIR}/packaging/changelog.Debian"
          > "${kelvoranChangelog}"
  DEPENDS "${PROJECT_BINARY_DIR}/packaging/changelog.Debian"
  VERBATIM)
add_custom_target(kelvoran_changelog ALL DEPENDS "${kelvoranChangelog}")
add_dependencies(kelvoran-timestamp kelvoran_changelog)
install(FILES "${kelvoranChangelog}" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
# Lintian's findings that do not apply to this package, each with its reason.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME kelvoran-timestamp)

# The Debian package. Its dependencies are what dpkg-shlibdeps finds the executable linked
# against, and what it loads without linking: Qt's platform plugins (libqt6gui6 only recommends
# them, and without the xcb plugin the agent cannot start), a font with Japanese glyphs for the
# menu and the dialogs, and the system CA store that HTTPS to the service is checked against.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvoran-timestamp)
set(CPACK_PACKAGE_VENDOR KELVORAN)
set(CPACK_PACKAGE_CONTACT "${KELVORAN_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "clocks the desktop's user in and out of the KELVORAN attendance service")
# Lines of at most 79 characters: dpkg and apt show them as they are, indented by one.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "KELVORAN Timestamp runs in the background of the desktop session and shows\n"
    "a tray icon. It sends a start-of-work stamp at login and when the screen is\n"
    "unlocked, and an end-of-work stamp when the screen is locked, before logout\n"
    "or shutdown and when it is quit. Stamps the service has not confirmed are\n"
    "kept and sent again.")
# Staged with DESTDIR (CPACK_SET_DESTDIR below), CPack installs under CPACK_INSTALL_PREFIX, which
# would otherwise be this build's own prefix.
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# With debug information (RelWithDebInfo, Debug, or -g in the flags), the executable is not
# stripped at the staging install: CPack splits the debug information off into
# kelvoran-timestamp-dbgsym (.ddeb, under /usr/lib/debug/.build-id/, found by the executable's
# build ID) and strips the executable it packages. Without it there is nothing to split off
# (lintian rejects a -dbgsym package without debug symbols): the executable is stripped and
# packaged alone.
string(TOUPPER "${CMAKE_BUILD_TYPE}" kelvoranBuildType)
if(" ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${kelvoranBuildType}} " MATCHES " -g(gdb)?[123]? ")
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/packaging/dbgsym_fixup.cmake")
else()
  message(STATUS "No debug information in this build: the package will have no -dbgsym package")
  set(CPACK_STRIP_FILES ON)
  set(CPACK_DEBIAN_DEBUGINFO_PACKAGE OFF)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${KELVORAN_BUILD_NUMBER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Named in both packages, so that tools see the -dbgsym package as built from the same source.
set(CPACK_DEBIAN_PACKAGE_SOURCE kelvoran-timestamp)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stamp times are local wall-clock time by the zone rules of the system's tz database (tzdata),
# which the C library reads at every stamp; without it every zone but UTC reads as UTC.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qt6-qpa-plugins, fonts-ipafont-gothic | fonts-noto-cjk, ca-certificates, tzdata")
# The polkit rule is read by polkitd; without it hostnamed gives the serial number to no one
# but root, and the agent falls back to the DMI file.
# Qt's Wayland platform: without it Qt runs the agent through XWayland where the session has it
# (DISPLAY set, as GNOME and Plasma do) and aborts at start on a Wayland session without one.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "polkitd, qt6-wayland")
# The settings file is the administrator's to edit: an upgrade must not overwrite it.
set(kelvoranConffiles "${PROJECT_BINARY_DIR}/packaging/conffiles")
file(WRITE "${kelvoranConffiles}" "${KELVORAN_XDG_CONFIG_DIR}/kelvoran-timestamp/settings.conf\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${kelvoranConffiles}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Staged with DESTDIR, so that the settings file's absolute destination lands in the package too,
# never in the building machine's /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_SOURCE_GENERATOR TXZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "__pycache__")
include(CPack)
