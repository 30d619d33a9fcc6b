# Debian package of a static release build, made by CPack's DEB generator:
#   cpack --config <build folder>/CPackConfig.cmake
# It holds the executable exactly as built, the manual page, the copyright
# file, the changelog and a lintian override. Included from the top
# CMakeLists.txt for the release builds only.

set(CONN_WATCHDOG_MAINTAINER
  "conn-watchdog maintainers <maintainers@conn-watchdog.example>"
  CACHE STRING "Maintainer field of the Debian package")

# The platform's Debian architecture, from cmake/platforms.cmake.
set(deb_architecture ${CONN_WATCHDOG_${CONN_WATCHDOG_PLATFORM}_DEB})

# The changelog names the version too; a release must not ship one that
# disagrees with the project's.
set(changelog "${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog")
file(STRINGS "${changelog}" changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^${PROJECT_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "The top entry of ${changelog} is not for version ${PROJECT_VERSION}:\n"
    "  ${changelog_top}")
endif()

# Debian wants manual pages and changelogs compressed with gzip -9n: the
# header then holds no name or time and the bytes depend on the text alone.
find_program(GZIP gzip REQUIRED)
set(deb_dir "${CMAKE_CURRENT_BINARY_DIR}/deb")
function(deb_gzip source name)
  add_custom_command(OUTPUT "${deb_dir}/${name}.gz"
    COMMAND ${CMAKE_COMMAND} -E copy "${CMAKE_CURRENT_SOURCE_DIR}/${source}" "${deb_dir}/${name}"
    COMMAND "${GZIP}" -9nf "${deb_dir}/${name}"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${source}"
    VERBATIM)
endfunction()
deb_gzip(man/conn-watchdog.1 conn-watchdog.1)
deb_gzip(packaging/changelog changelog)
add_custom_target(deb-files ALL DEPENDS "${deb_dir}/conn-watchdog.1.gz" "${deb_dir}/changelog.gz")

# Files of the package only: a plain `cmake --install` leaves them out.
install(FILES "${deb_dir}/conn-watchdog.1.gz" DESTINATION share/man/man1
  COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${deb_dir}/changelog.gz" packaging/copyright DESTINATION share/doc/${PROJECT_NAME}
  COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides
  RENAME ${PROJECT_NAME} COMPONENT deb EXCLUDE_FROM_ALL)

# One package of the executable (the default component) and the files above;
# the uncompressed manual page of the plain install stays out.
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};Unspecified;/"
  "${CMAKE_BINARY_DIR};${PROJECT_NAME};deb;/")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stop process 1 when a TCP connection ends")
set(CPACK_PACKAGE_DESCRIPTION_FILE "${CMAKE_CURRENT_SOURCE_DIR}/packaging/description")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The executable is already stripped; the host's strip knows none of the
# other architectures, and the package must hold the very bytes of the
# release file.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/packages")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_architecture})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CONN_WATCHDOG_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Static: nothing to depend on, so no Depends field at all.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
