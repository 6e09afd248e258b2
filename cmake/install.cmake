# Install rules and the Debian packages. Component "tool": the imagewright
# program and its man page (package imagewright); component "dev": the core
# library, its public header, the CMake package and lfs.pc
# (package imagewright-dev).
include(CMakePackageConfigHelpers)

set(LFS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/lfs)

install(TARGETS lfs EXPORT lfsTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tool NAMELINK_COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
# the headers the tool is built against, as a consumer gets them
list(TRANSFORM LFS_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/lfs/ OUTPUT_VARIABLE lfs_installed_headers)
install(FILES ${lfs_installed_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lfs COMPONENT dev)
install(EXPORT lfsTargets NAMESPACE lfs:: DESTINATION ${LFS_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lfsConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/lfsConfig.cmake
                              INSTALL_DESTINATION ${LFS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lfsConfigVersion.cmake
                                 VERSION ${LFS_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lfsConfig.cmake ${PROJECT_BINARY_DIR}/lfsConfigVersion.cmake
        DESTINATION ${LFS_CMAKE_DIR} COMPONENT dev)

# lfs.pc finds its prefix from its own place, so that an install under
# another --prefix (or DESTDIR) stays usable.
file(RELATIVE_PATH LFS_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" LFS_PC_TO_PREFIX "${LFS_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/lfs.pc.in ${PROJECT_BINARY_DIR}/lfs.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lfs.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

if(IMAGEWRIGHT_BUILD_TOOL)
  install(TARGETS imagewright RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  install(FILES ${IW_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()

# The tool's CMake package (find_package(imagewright)): imagewright::imagewright
# and imagewright_add_image(), with the executable found from the package's
# own place so that the install tree can move.
if(IMAGEWRIGHT_BUILD_TOOL)
  set(IW_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/imagewright)
  set(IW_PACKAGE_BINDIR ${CMAKE_INSTALL_BINDIR})
  string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" IW_RELEASE_VERSION "${IW_BUILD_VERSION}")
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/imagewright-config.cmake.in
                                ${PROJECT_BINARY_DIR}/imagewright-config.cmake
                                INSTALL_DESTINATION ${IW_PACKAGE_DIR}
                                PATH_VARS IW_PACKAGE_BINDIR)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/imagewright-config-version.cmake
                                   VERSION ${IW_RELEASE_VERSION}
                                   COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/imagewright-config.cmake
                ${PROJECT_BINARY_DIR}/imagewright-config-version.cmake
                ${PROJECT_SOURCE_DIR}/cmake/imagewright-add-image.cmake
          DESTINATION ${IW_PACKAGE_DIR} COMPONENT tool)
endif()

set(CPACK_PACKAGE_NAME imagewright)
set(CPACK_PACKAGE_VERSION ${IW_PACKAGE_VERSION})
# Debian revision 1 of the build version: the packaging is not part of the
# upstream version, so each package's changelog is changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(IW_DEBIAN_VERSION ${IW_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
set(CPACK_PACKAGE_VENDOR "imagewright developers")
set(CPACK_PACKAGE_CONTACT "imagewright maintainers <maintainers@users.noreply.example>")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# Packaged binaries carry no symbols; no debug package is split off. The
# pre-build script (cpack of CMake 3.19 and later) strips what install leaves.
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian_strip.cmake)
set(CPACK_COMPONENTS_ALL tool dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME imagewright)
# The first line of each description is the package's summary.
set(CPACK_DEBIAN_TOOL_DESCRIPTION
    "makes, unpacks and lists lfs flash file-system images\nimagewright packs a host directory into a raw lfs image for the flash of a\nsmall device, unpacks such an image into a directory and lists it.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME imagewright-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "lfs flash file-system core library: development files\nThe lfs core as a library, its public header lfs/lfs.h, a CMake package\n(find_package(lfs) giving lfs::lfs) and a pkg-config file lfs.pc.")
# Each package's copyright and changelog.Debian.gz in its /usr/share/doc.
include(${CMAKE_CURRENT_LIST_DIR}/debian_docs.cmake)
iw_install_debian_docs(tool ${CPACK_DEBIAN_TOOL_PACKAGE_NAME})
iw_install_debian_docs(dev ${CPACK_DEBIAN_DEV_PACKAGE_NAME})
if(BUILD_SHARED_LIBS)
  # The shared core ships with the tool; the -dev package adds the link.
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "imagewright (= ${IW_DEBIAN_VERSION})")
elseif(LFS_PC_LIBS)
  # the static core computes its CRC with libdeflate: its users link that too
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libdeflate-dev")
endif()
include(CPack)
