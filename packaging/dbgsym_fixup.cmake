# Run by CPack after it has written the packages (CPACK_POST_BUILD_SCRIPTS): completes the
# -dbgsym package of a single-package build as debhelper makes one.
#   - md5sums: CMake 3.25 lists the split file under its absolute staging path, which dpkg
#     --verify and lintian read as a file that does not exist; written again, relative to /.
#   - The .debug files are data, not programs: 0644.
#   - /usr/share/doc/<package>-dbgsym is a symbolic link to the main package's folder, which
#     holds the copyright file and the changelog (the -dbgsym package depends on the exact same
#     version, so the link always resolves).
# Nothing else changes: the control file, the file names and the build IDs stay CPack's.
find_program(kelvoranDpkgDeb dpkg-deb REQUIRED)

set(mainPackage "${CPACK_DEBIAN_PACKAGE_NAME}")
if(NOT mainPackage)
  string(TOLOWER "${CPACK_PACKAGE_NAME}" mainPackage)
endif()

set(debugPackages)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(folder "${package}" DIRECTORY)
  file(GLOB found "${folder}/*-dbgsym_*.ddeb")
  list(APPEND debugPackages ${found})
endforeach()
list(REMOVE_DUPLICATES debugPackages)

foreach(debugPackage IN LISTS debugPackages)
  set(tree "${debugPackage}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${kelvoranDpkgDeb}" --raw-extract "${debugPackage}" "${tree}"
                  COMMAND_ERROR_IS_FATAL ANY)

  file(GLOB_RECURSE debugFiles LIST_DIRECTORIES false "${tree}/usr/lib/debug/*")
  foreach(debugFile IN LISTS debugFiles)
    file(CHMOD "${debugFile}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()

  file(MAKE_DIRECTORY "${tree}/usr/share/doc")
  file(CREATE_LINK "${mainPackage}" "${tree}/usr/share/doc/${mainPackage}-dbgsym" SYMBOLIC)

  file(GLOB_RECURSE payload LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
  list(FILTER payload EXCLUDE REGEX "^DEBIAN/")
  list(SORT payload)
  set(md5sums "")
  foreach(relative IN LISTS payload)
    if(NOT IS_SYMLINK "${tree}/${relative}")
      file(MD5 "${tree}/${relative}" sum)
      string(APPEND md5sums "${sum}  ${relative}\n")
    endif()
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${md5sums}")
  file(CHMOD "${tree}/DEBIAN/md5sums" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  execute_process(COMMAND "${kelvoranDpkgDeb}" --root-owner-group --build "${tree}" "${debugPackage}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
