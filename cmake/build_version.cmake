# KELVORAN_BUILD_VERSION: the version of this build, which the package carries, the User-Agent
# sends and --version prints (scripts/version: from git in a checkout, else from
# debian/changelog). The About dialog and the log's version line show the bundle version instead
# (CFBundleShortVersionString "." CFBundleVersion: the project version and KELVORAN_BUILD_NUMBER).
set(KELVORAN_BUILD_VERSION "" CACHE STRING
    "The build's version; empty: the one scripts/version names for the source tree")
if(KELVORAN_BUILD_VERSION)
  set(kelvoranBuildVersion "${KELVORAN_BUILD_VERSION}")
else()
  execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/version"
                  OUTPUT_VARIABLE kelvoranBuildVersion OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  # A commit, a checkout or a reset moves HEAD and writes its reflog: the next build configures
  # again and so takes the new commit's version.
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse
                            --path-format=absolute --git-path HEAD --git-path logs/HEAD
                    OUTPUT_VARIABLE kelvoranGitFiles OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET RESULT_VARIABLE kelvoranGitResult)
    if(kelvoranGitResult EQUAL 0)
      string(REPLACE "\n" ";" kelvoranGitFiles "${kelvoranGitFiles}")
      foreach(file IN LISTS kelvoranGitFiles)
        if(EXISTS "${file}")
          set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
        endif()
      endforeach()
    endif()
  endif()
endif()
# It goes into a C string and the User-Agent header: a version's characters that a header's token
# allows, no others.
if(NOT kelvoranBuildVersion MATCHES "^[0-9][A-Za-z0-9.+~-]*$")
  message(FATAL_ERROR "Not a version: '${kelvoranBuildVersion}'")
endif()
message(STATUS "Build version: ${kelvoranBuildVersion}")

# The date of the build's commit (the metainfo's release date): SOURCE_DATE_EPOCH, which
# dpkg-buildpackage sets from debian/changelog's top entry, else the commit's own time.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/version" --epoch
                  OUTPUT_VARIABLE kelvoranEpoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{SOURCE_DATE_EPOCH} "${kelvoranEpoch}")
endif()
string(TIMESTAMP kelvoranReleaseDate "%Y-%m-%d" UTC)
