# Packaging: the preprocessor example, and what `cmake --install` puts in place:
#   bin/vorav, bin/veltd (symlink), bin/velt-e8e9
#   lib/libvelt.a, include/libvelt/ (the public headers)
#   lib/cmake/libvelt/ (find_package(libvelt) -> imported target libvelt::velt)
#   lib/pkgconfig/libvelt.pc
#   share/man/man1/vorav.1 (and veltd.1), share/libvelt/configs/*.cfg
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

add_subdirectory(${PROJECT_SOURCE_DIR}/preproc ${PROJECT_BINARY_DIR}/preproc)

# The public headers need C++20; say so to consumers of the installed target.
target_compile_features(velt INTERFACE cxx_std_20)

install(TARGETS vorav velt-e8e9 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS velt EXPORT libveltTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The public headers, and only they: the rest of libvelt/ is the library's own.
set(VELT_PUBLIC_HEADERS libvelt.h error.h streams.h sha1.h step_limit.h compiler.h
  compressor.h decompressor.h parallel.h)
list(TRANSFORM VELT_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/libvelt/)
install(FILES ${VELT_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libvelt)

# veltd is the tool's other name. The link is made at install time, relative to the
# prefix in force then, so `cmake --install --prefix DIR` and DESTDIR both work.
install(CODE "
  set(_veltBinDir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  message(STATUS \"Installing: \${_veltBinDir}/veltd\")
  file(CREATE_LINK vorav \"\${_veltBinDir}/veltd\" SYMBOLIC)
  set(_veltManDir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\")
  file(MAKE_DIRECTORY \"\${_veltManDir}\")
  message(STATUS \"Installing: \${_veltManDir}/veltd.1\")
  file(CREATE_LINK vorav.1 \"\${_veltManDir}/veltd.1\" SYMBOLIC)
")

install(FILES ${PROJECT_SOURCE_DIR}/docs/vorav.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
file(GLOB VELT_CONFIGS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/configs/*.cfg)
install(FILES ${VELT_CONFIGS} DESTINATION ${CMAKE_INSTALL_DATADIR}/libvelt/configs)

# CMake package.
set(VELT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/libvelt)
install(EXPORT libveltTargets NAMESPACE libvelt:: DESTINATION ${VELT_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/libveltConfig.cmake.in
  ${PROJECT_BINARY_DIR}/libveltConfig.cmake INSTALL_DESTINATION ${VELT_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/libveltConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/libveltConfig.cmake
  ${PROJECT_BINARY_DIR}/libveltConfigVersion.cmake DESTINATION ${VELT_CMAKE_DIR})

# pkg-config file. Paths are relative to the file's own folder, so the package can be
# installed under any prefix (or moved) without regenerating it.
get_target_property(_veltDefinitions velt INTERFACE_COMPILE_DEFINITIONS)
set(VELT_PC_CFLAGS "")
if(_veltDefinitions)
  foreach(_definition ${_veltDefinitions})
    string(APPEND VELT_PC_CFLAGS " -D${_definition}")
  endforeach()
endif()
file(RELATIVE_PATH VELT_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" VELT_PC_TO_PREFIX "${VELT_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/libvelt.pc.in ${PROJECT_BINARY_DIR}/libvelt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/libvelt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Builds the preprocessor before the test that runs it.
function(veltPackagingTestDependencies)
  if(TARGET preproc_test)
    add_dependencies(preproc_test velt-e8e9)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL veltPackagingTestDependencies)
