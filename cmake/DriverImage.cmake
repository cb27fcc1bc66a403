# The driver image. Every source of the driver's subsystems is built
#   - as host images, shared objects that the simulator loads: add_driver_image();
#     the default one is `psdriver`;
#   - with PSD_EFI_IMAGE, as the PE32+ EFI runtime-driver image `psdriver.efi`
#     (target `psdriver_efi`), compiled with clang++ for the firmware target and
#     linked with lld-link, with no library at all.
#
# This file also runs in script mode (cmake -P) for the checks made after a
# link; see the end of the script-mode block for the variables it takes.

# ============================================================================ script mode
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.20)

  function(_psd_fail image message_text)
    # A rejected image must not be picked up by a later run.
    file(REMOVE "${image}")
    message(FATAL_ERROR "${image}: ${message_text}")
  endfunction()

  function(_psd_run out)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE _output ERROR_VARIABLE _error RESULT_VARIABLE _result)
    if(NOT _result EQUAL 0)
      message(FATAL_ERROR "${ARGN} failed (${_result}): ${_error}")
    endif()
    set(${out} "${_output}" PARENT_SCOPE)
  endfunction()

  # Host image check:
  #   PSD_CHECK_HOST_IMAGE  the shared object
  #   PSD_READELF           readelf
  #   PSD_SELF_CONTAINED    ON: no undefined symbol, no needed library, no static constructor
  #   PSD_SANITIZED         ON: the sanitizer runtime's own symbols are tolerated among the exports
  if(DEFINED PSD_CHECK_HOST_IMAGE)
    set(_image "${PSD_CHECK_HOST_IMAGE}")

    # GNU-unique symbols keep an image from ever being unloaded.
    _psd_run(_symbols "${PSD_READELF}" -sW "${_image}")
    string(REGEX MATCHALL "[^\n]* UNIQUE [^\n]*" _unique "${_symbols}")
    if(_unique)
      string(REPLACE ";" "\n" _unique "${_unique}")
      _psd_fail("${_image}" "has STB_GNU_UNIQUE symbols (the image could never be unloaded):\n${_unique}")
    endif()

    _psd_run(_dynamic "${PSD_READELF}" --dyn-syms -W "${_image}")
    string(REPLACE ";" "," _dynamic "${_dynamic}")
    string(REPLACE "\n" ";" _lines "${_dynamic}")
    set(_allowed _ModuleEntryPoint DriverSetHostHardwareAccess)
    set(_exported)
    set(_unexpected)
    set(_undefined)
    foreach(_line IN LISTS _lines)
      # Num: Value Size Type Bind Vis Ndx Name
      if(_line MATCHES "^ *[0-9]+: +[0-9a-fA-F]+ +[0-9a-fA-Fx]+ +[A-Z_0-9]+ +([A-Z_0-9]+) +([A-Z_0-9]+) +([A-Z_0-9]+) +([^ @]+)")
        set(_bind "${CMAKE_MATCH_1}")
        set(_visibility "${CMAKE_MATCH_2}")
        set(_section "${CMAKE_MATCH_3}")
        set(_name "${CMAKE_MATCH_4}")
        if(_section STREQUAL "UND")
          list(APPEND _undefined "${_name}")
        elseif(_visibility STREQUAL "DEFAULT" AND (_bind STREQUAL "GLOBAL" OR _bind STREQUAL "WEAK"))
          list(APPEND _exported "${_name}")
          if(NOT _name IN_LIST _allowed)
            if(NOT (PSD_SANITIZED AND _name MATCHES "^__(asan|ubsan|sanitizer|lsan)"))
              list(APPEND _unexpected "${_name}")
            endif()
          endif()
        endif()
      endif()
    endforeach()
    foreach(_name IN LISTS _allowed)
      if(NOT _name IN_LIST _exported)
        _psd_fail("${_image}" "does not export ${_name}")
      endif()
    endforeach()
    if(_unexpected)
      _psd_fail("${_image}" "exports more than _ModuleEntryPoint and DriverSetHostHardwareAccess: ${_unexpected}")
    endif()

    if(PSD_SELF_CONTAINED)
      if(_undefined)
        _psd_fail("${_image}" "needs symbols from outside: ${_undefined}")
      endif()
      _psd_run(_tags "${PSD_READELF}" -dW "${_image}")
      if(_tags MATCHES "\\(NEEDED\\)[^\n]*")
        _psd_fail("${_image}" "needs a shared library: ${CMAKE_MATCH_0}")
      endif()
      # A static constructor would run at load, outside the firmware's control.
      _psd_run(_sections "${PSD_READELF}" -SW "${_image}")
      if(_sections MATCHES "\\.(init_array|ctors|preinit_array)")
        _psd_fail("${_image}" "has static constructors (.${CMAKE_MATCH_1})")
      endif()
    endif()
    return()
  endif()

  # Size report after the firmware image's link:
  #   PSD_REPORT_IMAGE_SIZE  the image
  if(DEFINED PSD_REPORT_IMAGE_SIZE)
    file(SIZE "${PSD_REPORT_IMAGE_SIZE}" _size)
    get_filename_component(_name "${PSD_REPORT_IMAGE_SIZE}" NAME)
    message("${_name}: ${_size} bytes")
    return()
  endif()

  # Reproducible link: the same objects linked again, a little over a second
  # later (a time stamp would change), give the same bytes as the image.
  #   PSD_CHECK_REPRODUCIBLE  the firmware image (its link arguments in <image>.rsp)
  #   PSD_EFI_LINK            lld-link
  #   PSD_SCRATCH             a folder for the two new links
  if(DEFINED PSD_CHECK_REPRODUCIBLE)
    get_filename_component(_name "${PSD_CHECK_REPRODUCIBLE}" NAME)
    file(MAKE_DIRECTORY "${PSD_SCRATCH}")
    file(SHA256 "${PSD_CHECK_REPRODUCIBLE}" _built)
    foreach(_round 1 2)
      if(_round EQUAL 2)
        execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 1.2)
      endif()
      set(_again "${PSD_SCRATCH}/${_round}-${_name}")
      _psd_run(_output "${PSD_EFI_LINK}" "@${PSD_CHECK_REPRODUCIBLE}.rsp" "/out:${_again}")
      file(SHA256 "${_again}" _relinked)
      file(REMOVE "${_again}")
      if(NOT _relinked STREQUAL _built)
        message(FATAL_ERROR "${_name}: link ${_round} of the same objects gave other bytes (${_relinked}, built ${_built})")
      endif()
    endforeach()
    message("${_name}: two more links gave the same bytes (${_built})")
    return()
  endif()

  message(FATAL_ERROR "DriverImage.cmake: nothing to do in script mode")
endif()

# ============================================================================ sources
get_filename_component(PSD_DRIVER_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(PSD_DRIVER_IMAGE_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

file(GLOB_RECURSE _psd_all_sources CONFIGURE_DEPENDS
  "${PSD_DRIVER_ROOT}/platform/*.cpp"
  "${PSD_DRIVER_ROOT}/core/*.cpp"
  "${PSD_DRIVER_ROOT}/display/*.cpp"
  "${PSD_DRIVER_ROOT}/logo/*.cpp"
  "${PSD_DRIVER_ROOT}/flash/*.cpp"
  "${PSD_DRIVER_ROOT}/runtime/*.cpp")
# Sources shared by every build; the hardware access of each build lives apart.
set(PSD_DRIVER_SOURCES)
foreach(_source IN LISTS _psd_all_sources)
  string(FIND "${_source}" "${PSD_DRIVER_ROOT}/platform/host/" _in_host)
  string(FIND "${_source}" "${PSD_DRIVER_ROOT}/platform/firmware/" _in_firmware)
  if(NOT _in_host EQUAL 0 AND NOT _in_firmware EQUAL 0)
    list(APPEND PSD_DRIVER_SOURCES "${_source}")
  endif()
endforeach()
file(GLOB PSD_DRIVER_HOST_SOURCES CONFIGURE_DEPENDS "${PSD_DRIVER_ROOT}/platform/host/*.cpp")
file(GLOB PSD_DRIVER_FIRMWARE_SOURCES CONFIGURE_DEPENDS "${PSD_DRIVER_ROOT}/platform/firmware/*.cpp")

if(CMAKE_READELF)
  set(PSD_READELF "${CMAKE_READELF}")
else()
  find_program(PSD_READELF NAMES readelf llvm-readelf REQUIRED)
endif()

# ============================================================================ host images
# add_driver_image(<target> [SETTINGS <Name>=<Value> ...])
#
# A host image <target>.so in the build directory. Each setting overrides the
# build setting <Name> (compiled as -DSETTING_<Name>=<Value>).
function(add_driver_image target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SETTINGS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_driver_image(${target}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()

  add_library(${target} MODULE ${PSD_DRIVER_SOURCES} ${PSD_DRIVER_HOST_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    OUTPUT_NAME "${target}"
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}"
    POSITION_INDEPENDENT_CODE ON
    CXX_STANDARD 20
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINKER_LANGUAGE CXX)

  foreach(_setting IN LISTS ARG_SETTINGS)
    if(NOT _setting MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$")
      message(FATAL_ERROR "add_driver_image(${target}): setting '${_setting}' is not Name=Value")
    endif()
    target_compile_definitions(${target} PRIVATE "SETTING_${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
  endforeach()

  target_compile_options(${target} PRIVATE
    -fPIC -ffreestanding -fno-exceptions -fno-rtti -fvisibility=hidden -fno-threadsafe-statics
    -fno-stack-protector -nostdinc++ -Wall -Wextra)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # No GNU-unique symbols, and no loop turned into a call of memset/memcpy
    # (the image defines those itself, and a loop inside them would recurse).
    target_compile_options(${target} PRIVATE -fno-gnu-unique -fno-tree-loop-distribute-patterns)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -fno-builtin)
  endif()

  if(PSD_SANITIZE OR PSD_FUZZ)
    # The sanitizer runtime (and the fuzzer's coverage hooks) come from the
    # host that loads the image.
    target_link_options(${target} PRIVATE -nostartfiles -Wl,--as-needed)
    set(_self_contained OFF)
  else()
    target_link_options(${target} PRIVATE -nostdlib -Wl,--no-undefined)
    set(_self_contained ON)
  endif()

  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}"
      "-DPSD_CHECK_HOST_IMAGE=$<TARGET_FILE:${target}>"
      "-DPSD_READELF=${PSD_READELF}"
      "-DPSD_SELF_CONTAINED=${_self_contained}"
      "-DPSD_SANITIZED=$<OR:$<BOOL:${PSD_SANITIZE}>,$<BOOL:${PSD_FUZZ}>>"
      -P "${PSD_DRIVER_IMAGE_SCRIPT}"
    COMMENT "Checking the symbols of ${target}.so"
    VERBATIM)
endfunction()

add_driver_image(psdriver)
# The same driver with the diagnostics protocol installed beside the services
# protocol, for tests and for boards that call the internal services.
add_driver_image(psdriver_diag SETTINGS DiagnosticsProtocol=1)
# The driver for QEMU's q35 machine (boards/ovmf-q35.toml), as the q35
# firmware image below.
set(PSD_Q35_SETTINGS PciExpressWindowBase=0xB0000000ULL PmTimerIoBase=0x600)
add_driver_image(psdriver_q35 SETTINGS ${PSD_Q35_SETTINGS})
add_driver_image(psdriver_q35_flash_logos SETTINGS ${PSD_Q35_SETTINGS} UsePlatformLogoProtocol=0)

# ============================================================================ firmware image
# add_efi_image(<target> OUTPUT <file.efi> SUBSYSTEM <lld-link subsystem>
#               SOURCES <source> ... [INCLUDES <dir> ...] [SETTINGS <Name>=<Value> ...])
#
# A PE32+ image compiled with clang++ for the firmware target and linked with
# lld-link, with no library at all. The link is reproducible (/Brepro: no
# time stamp), and its arguments are kept in <file.efi>.rsp so that a test can
# link the same objects again and compare the bytes.
set(PSD_EFI_IMAGE_FILE "")
if(PSD_EFI_IMAGE)
  find_program(PSD_EFI_CXX NAMES clang++ clang++-18 clang++-17 clang++-16 clang++-15 clang++-14)
  find_program(PSD_EFI_LINK NAMES lld-link lld-link-18 lld-link-17 lld-link-16 lld-link-15 lld-link-14)
  if(NOT PSD_EFI_CXX OR NOT PSD_EFI_LINK)
    message(FATAL_ERROR "The firmware image needs clang++ and lld-link (found: '${PSD_EFI_CXX}', '${PSD_EFI_LINK}'); "
                        "install them or configure with -DPSD_EFI_IMAGE=OFF")
  endif()

  set(PSD_EFI_CXX_FLAGS
    --target=x86_64-unknown-windows -Os -std=c++20
    -ffreestanding -fno-exceptions -fno-rtti -fno-stack-protector
    -mno-stack-arg-probe -mno-red-zone -fshort-wchar -fno-asynchronous-unwind-tables
    -nostdinc++ -Wall -Wextra)
  # Link-time optimisation, and a section per function and object so that
  # /opt:ref drops what nothing reaches: 44,544 bytes become 35,840
  # (docs/performance.md).
  list(APPEND PSD_EFI_CXX_FLAGS -flto -ffunction-sections -fdata-sections)

  function(add_efi_image target)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "OUTPUT;SUBSYSTEM" "SOURCES;INCLUDES;SETTINGS")
    set(_flags ${PSD_EFI_CXX_FLAGS})
    foreach(_include IN LISTS ARG_INCLUDES)
      list(APPEND _flags "-I${_include}")
    endforeach()
    foreach(_setting IN LISTS ARG_SETTINGS)
      if(NOT _setting MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.+)$")
        message(FATAL_ERROR "add_efi_image(${target}): setting '${_setting}' is not Name=Value")
      endif()
      list(APPEND _flags "-DSETTING_${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
    endforeach()
    set(_objects)
    foreach(_source IN LISTS ARG_SOURCES)
      file(RELATIVE_PATH _relative "${PSD_DRIVER_ROOT}" "${_source}")
      set(_object "${CMAKE_BINARY_DIR}/efi/${target}/${_relative}.obj")
      get_filename_component(_object_dir "${_object}" DIRECTORY)
      file(MAKE_DIRECTORY "${_object_dir}")
      add_custom_command(OUTPUT "${_object}"
        COMMAND "${PSD_EFI_CXX}" ${_flags} -MD -MF "${_object}.d" -MT "${_object}"
          -c "${_source}" -o "${_object}"
        DEPENDS "${_source}"
        DEPFILE "${_object}.d"
        COMMENT "Compiling ${_relative} for ${target}"
        VERBATIM)
      list(APPEND _objects "${_object}")
    endforeach()
    set(_link_args /nologo /nodefaultlib /entry:_ModuleEntryPoint /opt:ref /Brepro
      /subsystem:${ARG_SUBSYSTEM} /machine:x64 ${_objects})
    string(REPLACE ";" "\n" _rsp "${_link_args}")
    file(GENERATE OUTPUT "${ARG_OUTPUT}.rsp" CONTENT "${_rsp}\n")
    get_filename_component(_name "${ARG_OUTPUT}" NAME)
    add_custom_command(OUTPUT "${ARG_OUTPUT}"
      COMMAND "${PSD_EFI_LINK}" "@${ARG_OUTPUT}.rsp" "/out:${ARG_OUTPUT}"
      COMMAND "${CMAKE_COMMAND}" "-DPSD_REPORT_IMAGE_SIZE=${ARG_OUTPUT}" -P "${PSD_DRIVER_IMAGE_SCRIPT}"
      DEPENDS ${_objects} "${ARG_OUTPUT}.rsp"
      COMMENT "Linking ${_name}"
      VERBATIM)
    add_custom_target(${target} ALL DEPENDS "${ARG_OUTPUT}")
  endfunction()

  set(PSD_EFI_IMAGE_FILE "${CMAKE_BINARY_DIR}/psdriver.efi")
  add_efi_image(psdriver_efi OUTPUT "${PSD_EFI_IMAGE_FILE}" SUBSYSTEM efi_runtime_driver
    SOURCES ${PSD_DRIVER_SOURCES} ${PSD_DRIVER_FIRMWARE_SOURCES})
  # The same driver for QEMU's q35 machine: its configuration window and its
  # power-management block lie elsewhere; every other setting is the default.
  add_efi_image(psdriver_q35_efi OUTPUT "${CMAKE_BINARY_DIR}/psdriver_q35.efi" SUBSYSTEM efi_runtime_driver
    SOURCES ${PSD_DRIVER_SOURCES} ${PSD_DRIVER_FIRMWARE_SOURCES}
    SETTINGS ${PSD_Q35_SETTINGS})
  # ... taking its logos from the flash device map instead of the logo provider.
  add_efi_image(psdriver_q35_flash_logos_efi OUTPUT "${CMAKE_BINARY_DIR}/psdriver_q35_flash_logos.efi"
    SUBSYSTEM efi_runtime_driver SOURCES ${PSD_DRIVER_SOURCES} ${PSD_DRIVER_FIRMWARE_SOURCES}
    SETTINGS ${PSD_Q35_SETTINGS} UsePlatformLogoProtocol=0)
endif()

# ============================================================================ paths for the host side
# psd_paths.h: PSD_DRIVER_IMAGE (the default host image), PSD_DIAG_DRIVER_IMAGE
# (the host image with the diagnostics protocol) and PSD_EFI_IMAGE (the
# firmware image, "" when it is not built).
file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/generated/psd_paths.h" CONTENT
"// Generated by cmake/DriverImage.cmake.
#pragma once
#define PSD_DRIVER_IMAGE \"$<TARGET_FILE:psdriver>\"
#define PSD_DIAG_DRIVER_IMAGE \"$<TARGET_FILE:psdriver_diag>\"
#define PSD_EFI_IMAGE \"${PSD_EFI_IMAGE_FILE}\"
")
include_directories("${CMAKE_BINARY_DIR}/generated")
