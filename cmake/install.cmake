# What `cmake --install` puts in place, and so what the Debian package holds (debian/rules
# installs with it; debian/ adds the copyright file, the changelog and the lintian overrides).
#
# Paths are relative to the install prefix (/usr in the package, /usr/local by default), except
# the system settings file: the agent looks for it under /etc/xdg whatever the prefix is.
include(GNUInstallDirs)

set(KELVORAN_XDG_CONFIG_DIR "/etc/xdg" CACHE PATH
    "The system configuration folder (XDG_CONFIG_DIRS' default) for the example settings.conf")
set(KELVORAN_POLKIT_RULES_DIR "${CMAKE_INSTALL_DATADIR}/polkit-1/rules.d" CACHE STRING
    "Where the polkit rule that lets a local user read the hardware serial number goes")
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
# What software centres list: the AppStream metainfo, its release this build.
configure_file("${PROJECT_SOURCE_DIR}/packaging/org.kelvoran.Timestamp.metainfo.xml.in"
               "${PROJECT_BINARY_DIR}/packaging/org.kelvoran.Timestamp.metainfo.xml" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/packaging/org.kelvoran.Timestamp.metainfo.xml"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/kelvoran-timestamp.rules"
        DESTINATION "${KELVORAN_POLKIT_RULES_DIR}")
install(FILES "${PROJECT_SOURCE_DIR}/packaging/settings.conf"
        DESTINATION "${KELVORAN_XDG_CONFIG_DIR}/kelvoran-timestamp")
# The manual page, compressed as Debian keeps them (-n: no name or time stamp, so the same page
# makes the same file).
find_program(KELVORAN_GZIP gzip REQUIRED)
set(kelvoranManPage "${PROJECT_BINARY_DIR}/packaging/kelvoran-timestamp.1.gz")
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/packaging")
add_custom_command(OUTPUT "${kelvoranManPage}"
  COMMAND "${KELVORAN_GZIP}" -9 -n -c "${PROJECT_SOURCE_DIR}/packaging/kelvoran-timestamp.1"
          > "${kelvoranManPage}"
  DEPENDS "${PROJECT_SOURCE_DIR}/packaging/kelvoran-timestamp.1"
  VERBATIM)
add_custom_target(kelvoran_man_page ALL DEPENDS "${kelvoranManPage}")
# Whatever builds the agent alone and installs it (scripts/demo) has the page to install too.
add_dependencies(kelvoran-timestamp kelvoran_man_page)
install(FILES "${kelvoranManPage}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
