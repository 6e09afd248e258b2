# imagewright_add_image(<target> DIRECTORY <dir> | LIST <file> [DIRECTORY <dir>]
#                       SIZE <size> [BLOCK_SIZE <n>] [OUTPUT <image>]
#                       [OPTIONS <option>...])
#
# A custom command that packs <dir> (or the files <file> names, read from
# <dir>, by default the list's own directory) into <image> (by default
# <target>.img in the current binary directory), and a target <target> that
# is built by default. The tool writes a dependency file naming every file
# and directory packed, so the image is packed again when one of them
# changes or a directory gains an entry, and not otherwise. SIZE and
# BLOCK_SIZE take the tool's sizes (1M, 0x180000, 4K); OPTIONS go to the
# tool as they are (device settings, --exclude, ...).
function(imagewright_add_image target)
  cmake_parse_arguments(PARSE_ARGV 1 IW "" "DIRECTORY;LIST;SIZE;BLOCK_SIZE;OUTPUT"
                        "OPTIONS")
  if(IW_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "imagewright_add_image: unknown arguments: ${IW_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT IW_DIRECTORY AND NOT IW_LIST)
    message(FATAL_ERROR "imagewright_add_image: give DIRECTORY or LIST")
  endif()
  if(NOT IW_SIZE)
    message(FATAL_ERROR "imagewright_add_image: SIZE is required")
  endif()
  if(NOT CMAKE_GENERATOR MATCHES "Ninja" AND CMAKE_VERSION VERSION_LESS 3.21)
    message(FATAL_ERROR "imagewright_add_image: the ${CMAKE_GENERATOR} generator "
                        "reads dependency files from CMake 3.21 on")
  endif()

  set(source_dir "")
  set(list_args "")
  set(list_dep "")
  if(IW_LIST)
    get_filename_component(list_file "${IW_LIST}" ABSOLUTE
                           BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(source_dir "${list_file}" DIRECTORY)
    set(list_args -T "${list_file}")
    set(list_dep "${list_file}")
  endif()
  if(IW_DIRECTORY)
    get_filename_component(source_dir "${IW_DIRECTORY}" ABSOLUTE
                           BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  if(IW_OUTPUT)
    get_filename_component(output "${IW_OUTPUT}" ABSOLUTE
                           BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  else()
    set(output "${CMAKE_CURRENT_BINARY_DIR}/${target}.img")
  endif()
  set(block_args "")
  if(IW_BLOCK_SIZE)
    set(block_args -b "${IW_BLOCK_SIZE}")
  endif()

  # Makefile generators do not make the directories of outputs.
  get_filename_component(output_dir "${output}" DIRECTORY)
  file(MAKE_DIRECTORY "${output_dir}")
  # The rule in the dependency file names the image as Ninja names the
  # output: relative to the top build directory when it lies inside it.
  file(RELATIVE_PATH image_arg "${CMAKE_BINARY_DIR}" "${output}")
  if(image_arg MATCHES "^\\.\\./")
    set(image_arg "${output}")
  endif()
  # CMake's rewriting of dependency files for Ninja (policy CMP0116) loses
  # the escaping of "$" and "#"; Ninja reads the tool's own file, whose paths
  # are absolute, as it is.
  set(own_depfile FALSE)
  if(CMAKE_GENERATOR MATCHES "Ninja" AND POLICY CMP0116)
    set(own_depfile TRUE)
    cmake_policy(PUSH)
    cmake_policy(SET CMP0116 OLD)
  endif()
  add_custom_command(
    OUTPUT "${output}"
    COMMAND imagewright::imagewright -c "${source_dir}" ${list_args} -s "${IW_SIZE}"
            ${block_args} -q --depfile "${output}.d" ${IW_OPTIONS} "${image_arg}"
    DEPENDS imagewright::imagewright ${list_dep}
    DEPFILE "${output}.d"
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    COMMENT "Packing image ${output}"
    VERBATIM)
  if(own_depfile)
    cmake_policy(POP)
  endif()
  add_custom_target(${target} ALL DEPENDS "${output}")
  set_target_properties(${target} PROPERTIES IMAGEWRIGHT_IMAGE "${output}")
endfunction()
