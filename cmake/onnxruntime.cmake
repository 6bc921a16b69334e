# Finds ONNX Runtime and exposes it as the imported target larkmoor::onnxruntime, so that
# `#include <onnxruntime_cxx_api.h>` works and the library links.
#
# Looked for in this order:
#   1. the system's: pkg-config `libonnxruntime`, then the CMake package `onnxruntime`
#      (Debian 13, Arch, Homebrew);
#   2. ORT_ROOT (cache or environment variable): a prefix with include/ and lib/;
#   3. third_party/onnxruntime, filled by scripts/fetch_onnxruntime.sh (`make deps`).
# Plain checks instead of find_path/find_library: nothing stale stays cached when the tree changes.

set(ORT_ROOT "" CACHE PATH "ONNX Runtime prefix holding include/ and lib/ (optional)")

# Headers come flat in include/onnxruntime/ from distributions and nested in
# include/onnxruntime/core/session/ in some upstream archives.
function(_larkmoor_ort_header_dir out)
  foreach(base IN LISTS ARGN)
    foreach(sub "" "/onnxruntime" "/onnxruntime/core/session")
      if(EXISTS "${base}${sub}/onnxruntime_cxx_api.h")
        set(${out} "${base}${sub}" PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Defines larkmoor::onnxruntime from a prefix with include/ and lib/; sets found_var on success.
function(_larkmoor_ort_from_prefix prefix found_var)
  set(${found_var} FALSE PARENT_SCOPE)
  _larkmoor_ort_header_dir(header_dir "${prefix}/include")
  set(library "")
  foreach(libdir lib lib64)
    if(EXISTS "${prefix}/${libdir}/libonnxruntime.so")
      set(library "${prefix}/${libdir}/libonnxruntime.so")
      break()
    endif()
  endforeach()
  if(NOT header_dir OR NOT library)
    return()
  endif()
  # CMake adds an imported library's directory to the build-tree RPATH of everything that links
  # it, so binaries run from the build tree without LD_LIBRARY_PATH.
  add_library(larkmoor::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(larkmoor::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${library}"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${header_dir}")
  set(${found_var} TRUE PARENT_SCOPE)
endfunction()

set(_ort_description "")

# 0. Windows: the DLL and its import library from the Windows libraries (scripts/windows/deps.sh),
#    with the headers fetched for the Linux build.
if(WIN32)
  _larkmoor_ort_header_dir(_ort_header_dir "${CMAKE_SOURCE_DIR}/third_party/onnxruntime/include")
  if(_ort_header_dir AND EXISTS "${LARKMOOR_WINDOWS_PREFIX}/lib/libonnxruntime.dll.a")
    add_library(larkmoor::onnxruntime SHARED IMPORTED GLOBAL)
    set_target_properties(larkmoor::onnxruntime PROPERTIES
      IMPORTED_LOCATION "${LARKMOOR_WINDOWS_PREFIX}/bin/onnxruntime.dll"
      IMPORTED_IMPLIB "${LARKMOOR_WINDOWS_PREFIX}/lib/libonnxruntime.dll.a"
      INTERFACE_INCLUDE_DIRECTORIES "${_ort_header_dir}")
    set(_ort_description "${LARKMOOR_WINDOWS_PREFIX} (Windows DLL)")
  endif()
endif()

# 1a. System, via pkg-config.
if(NOT TARGET larkmoor::onnxruntime)
  pkg_check_modules(LARKMOOR_ORT_PC QUIET IMPORTED_TARGET GLOBAL libonnxruntime)
endif()
if(NOT TARGET larkmoor::onnxruntime AND LARKMOOR_ORT_PC_FOUND)
  _larkmoor_ort_header_dir(_ort_header_dir ${LARKMOOR_ORT_PC_INCLUDE_DIRS} /usr/include /usr/local/include)
  if(_ort_header_dir)
    add_library(larkmoor::onnxruntime INTERFACE IMPORTED GLOBAL)
    target_link_libraries(larkmoor::onnxruntime INTERFACE PkgConfig::LARKMOOR_ORT_PC)
    target_include_directories(larkmoor::onnxruntime INTERFACE "${_ort_header_dir}")
    set(_ort_description "system, pkg-config libonnxruntime ${LARKMOOR_ORT_PC_VERSION}")
  endif()
endif()

# 1b. System, via its CMake package.
if(NOT TARGET larkmoor::onnxruntime)
  find_package(onnxruntime CONFIG QUIET)
  if(onnxruntime_FOUND AND TARGET onnxruntime::onnxruntime)
    get_target_property(_ort_pkg_includes onnxruntime::onnxruntime INTERFACE_INCLUDE_DIRECTORIES)
    if(NOT _ort_pkg_includes)
      set(_ort_pkg_includes "")
    endif()
    _larkmoor_ort_header_dir(_ort_header_dir ${_ort_pkg_includes})
    if(_ort_header_dir)
      add_library(larkmoor::onnxruntime INTERFACE IMPORTED GLOBAL)
      target_link_libraries(larkmoor::onnxruntime INTERFACE onnxruntime::onnxruntime)
      target_include_directories(larkmoor::onnxruntime INTERFACE "${_ort_header_dir}")
      set(_ort_description "system, CMake package onnxruntime ${onnxruntime_VERSION} (${onnxruntime_DIR})")
    endif()
  endif()
endif()

# 2. ORT_ROOT, from the cache or the environment.
if(NOT TARGET larkmoor::onnxruntime)
  set(_ort_root "${ORT_ROOT}")
  if(NOT _ort_root AND DEFINED ENV{ORT_ROOT})
    set(_ort_root "$ENV{ORT_ROOT}")
  endif()
  if(_ort_root)
    _larkmoor_ort_from_prefix("${_ort_root}" _ort_found)
    if(NOT _ort_found)
      message(FATAL_ERROR
        "ORT_ROOT=${_ort_root} holds no ONNX Runtime: expected include/onnxruntime_cxx_api.h "
        "(or include/onnxruntime/...) and lib/libonnxruntime.so")
    endif()
    set(_ort_description "ORT_ROOT ${_ort_root}")
  endif()
endif()

# 3. The copy fetched into the source tree.
if(NOT TARGET larkmoor::onnxruntime)
  set(_ort_fetched "${CMAKE_SOURCE_DIR}/third_party/onnxruntime")
  _larkmoor_ort_from_prefix("${_ort_fetched}" _ort_found)
  if(_ort_found)
    set(_ort_description "${_ort_fetched}")
    if(EXISTS "${_ort_fetched}/.fetched")
      file(STRINGS "${_ort_fetched}/.fetched" _ort_stamp REGEX "^(runtime|headers_version)=")
      list(JOIN _ort_stamp ", " _ort_stamp)
      string(APPEND _ort_description " (${_ort_stamp})")
      # Re-run configure when `make deps` replaces the copy.
      set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        "${_ort_fetched}/.fetched")
    endif()
  endif()
endif()

if(NOT TARGET larkmoor::onnxruntime)
  message(FATAL_ERROR
    "ONNX Runtime not found: no system package (pkg-config libonnxruntime or CMake package "
    "onnxruntime), no ORT_ROOT, and nothing in ${CMAKE_SOURCE_DIR}/third_party/onnxruntime. "
    "Run `make deps` (or `bash scripts/fetch_onnxruntime.sh`), or set ORT_ROOT.")
endif()
message(STATUS "ONNX Runtime: ${_ort_description}")
