# The installed layout. Everything the program reads lies beside it in one directory, which the
# program recognises as packaged because sql/schema.sql is there (see resolve_base_dir):
#
#   <prefix>/lib/larkmoor/larkmoor, larkmoor-tool      the executables (RPATH $ORIGIN)
#   <prefix>/lib/larkmoor/libonnxruntime.so.1          when ONNX Runtime is not the system's
#   <prefix>/lib/larkmoor/sql/schema.sql
#   <prefix>/lib/larkmoor/frontend/dist/               the built user interface
#   <prefix>/lib/larkmoor/resources/icons/             the window's icon
#   <prefix>/bin/larkmoor, larkmoor-tool               links to the executables
#   <prefix>/share/applications/larkmoor.desktop
#   <prefix>/share/icons/hicolor/<size>/apps/larkmoor.{png,svg}

set(LARKMOOR_INSTALL_DIR lib/larkmoor)

set_target_properties(larkmoor PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS larkmoor RUNTIME DESTINATION ${LARKMOOR_INSTALL_DIR})
if(TARGET larkmoor-tool)
  set_target_properties(larkmoor-tool PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS larkmoor-tool RUNTIME DESTINATION ${LARKMOOR_INSTALL_DIR})
endif()

# A fetched ONNX Runtime travels with the program under the name the executables ask for.
get_target_property(_ort_type larkmoor::onnxruntime TYPE)
if(_ort_type STREQUAL "SHARED_LIBRARY")
  get_target_property(_ort_location larkmoor::onnxruntime IMPORTED_LOCATION)
  get_target_property(_ort_soname larkmoor::onnxruntime IMPORTED_SONAME)
  file(REAL_PATH "${_ort_location}" _ort_real)
  install(FILES "${_ort_real}" DESTINATION ${LARKMOOR_INSTALL_DIR} RENAME "${_ort_soname}")
endif()

install(FILES sql/schema.sql DESTINATION ${LARKMOOR_INSTALL_DIR}/sql)
install(CODE "
  if(NOT EXISTS \"${CMAKE_SOURCE_DIR}/frontend/dist/index.html\")
    message(FATAL_ERROR \"frontend/dist is not built: run `make build-frontend` first\")
  endif()")
install(DIRECTORY frontend/dist/ DESTINATION ${LARKMOOR_INSTALL_DIR}/frontend/dist)
install(FILES resources/icons/larkmoor-256.png DESTINATION ${LARKMOOR_INSTALL_DIR}/resources/icons)

foreach(size 16 32 48 64 128 256 512)
  install(FILES resources/icons/larkmoor-${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME larkmoor.png)
endforeach()
install(FILES resources/icons/larkmoor.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES resources/larkmoor.desktop DESTINATION share/applications)

foreach(program larkmoor larkmoor-tool)
  install(CODE "
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
    file(CREATE_LINK ../${LARKMOOR_INSTALL_DIR}/${program}
         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/${program}\" SYMBOLIC)")
endforeach()

# `make package`: a Debian package. Its dependencies are the Debian packages of the shared
# libraries the executables link (as Debian 12 names them) and the programs they run.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME larkmoor)
set(CPACK_PACKAGE_VENDOR "Larkmoor")
set(CPACK_PACKAGE_CONTACT "Larkmoor developers <larkmoor@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Search your own photos and videos by what they show")
set(CPACK_PACKAGE_INSTALL_DIRECTORY larkmoor)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "libc6, libstdc++6, libgcc-s1, libglib2.0-0, libgtk-3-0, libwebkit2gtk-4.1-0, libjavascriptcoregtk-4.1-0, \
libvips42, libheif1, libsqlite3-0, libspdlog1.10, libfmt9, libcpp-httplib0.11, libpcre2-8-0, libutf8proc2, \
ffmpeg, gstreamer1.0-plugins-good, gstreamer1.0-libav, xdg-utils")
include(CPack)
