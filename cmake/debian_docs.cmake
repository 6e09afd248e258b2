# The files Debian wants in every package's /usr/share/doc/<package>:
# copyright (LICENSE in the machine-readable copyright format) and
# changelog.Debian.gz (one entry, for this build's version); and the one
# lintian override that entry needs.
# usage: iw_install_debian_docs(COMPONENT PACKAGE_NAME)
# A plain install takes the copyright file only; the changelog and the
# override are for the packages (component installs, as cpack makes them).
set(IW_DEBIAN_TEMPLATES ${CMAKE_CURRENT_LIST_DIR}/debian)

# LICENSE is the one copy of the licence: its holder line gives the
# Copyright field, the permission text after it the License paragraph
# (each line indented by one space, a blank line written " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE IW_LICENSE_TEXT)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]+)" _ "${IW_LICENSE_TEXT}")
set(IW_COPYRIGHT "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*Copyright \\(c\\) [^\n]+\n+" "" IW_LICENSE_PARAGRAPH
       "${IW_LICENSE_TEXT}")
string(STRIP "${IW_LICENSE_PARAGRAPH}" IW_LICENSE_PARAGRAPH)
string(REGEX REPLACE "\n\n+" "\n.\n" IW_LICENSE_PARAGRAPH "${IW_LICENSE_PARAGRAPH}")
string(REPLACE "\n" "\n " IW_LICENSE_PARAGRAPH " ${IW_LICENSE_PARAGRAPH}")
configure_file(${IW_DEBIAN_TEMPLATES}/copyright.in
               ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)

# The entry is dated with the commit (or SOURCE_DATE_EPOCH when the builder
# sets it), so rebuilding one commit gives the same package.
set(IW_SAVED_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
if(NOT IW_SAVED_DATE_EPOCH)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE IW_COMMIT_TIME
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(IW_COMMIT_TIME MATCHES "^[0-9]+$")
      set(ENV{SOURCE_DATE_EPOCH} ${IW_COMMIT_TIME})
    endif()
  endif()
endif()
string(TIMESTAMP IW_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${IW_SAVED_DATE_EPOCH}")
configure_file(${IW_DEBIAN_TEMPLATES}/changelog.in
               ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
# -n: no name or time in the gzip header, for the same reason.
find_program(GZIP_EXECUTABLE gzip)
if(NOT GZIP_EXECUTABLE)
  message(FATAL_ERROR "gzip not found: the Debian changelog is installed compressed")
endif()
execute_process(COMMAND ${GZIP_EXECUTABLE} -9n -c ${PROJECT_BINARY_DIR}/debian/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz
                RESULT_VARIABLE IW_GZIP_STATUS)
if(NOT IW_GZIP_STATUS EQUAL 0)
  message(FATAL_ERROR "gzip of debian/changelog failed: ${IW_GZIP_STATUS}")
endif()

function(iw_install_debian_docs component package)
  set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${docdir}
          COMPONENT ${component})
  install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.Debian.gz DESTINATION ${docdir}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  configure_file(${IW_DEBIAN_TEMPLATES}/lintian-overrides.in
                 ${PROJECT_BINARY_DIR}/debian/overrides/${package} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/debian/overrides/${package}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()
