# Installing and packaging: the interface header, the driver, and natively
# ptzhost, with a CMake package and a pkg-config file for host authors.
include(CMakePackageConfigHelpers)  # (GNUInstallDirs comes from the top level)

set_target_properties(pddll_interface PROPERTIES EXPORT_NAME interface)
set_target_properties(pddll PROPERTIES EXPORT_NAME driver)
install(FILES ${PROJECT_SOURCE_DIR}/interface/pddll.h DESTINATION ${PDDLL_INSTALL_INCLUDEDIR})
# A DLL belongs beside the programs; a shared object in the library folder.
if(WIN32)
  set(driver_dir ${CMAKE_INSTALL_BINDIR})
else()
  set(driver_dir ${CMAKE_INSTALL_LIBDIR})
endif()
install(TARGETS pddll_interface pddll EXPORT pddllTargets LIBRARY DESTINATION ${driver_dir})
if(TARGET ptzhost)
  # The driver process runs beside ptzhost, where ptzhost looks for it.
  install(TARGETS ptzhost ptzhost_driver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET ptzdevice)
  install(TARGETS ptzdevice RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# Where the .deb installs (its programs, as the service unit names them).
set(PDDLL_DEB_PREFIX /usr)
if(TARGET ptzhost AND NOT WIN32 AND TARGET pddll_console_web)
  # One ptzhost serve a /etc/pddll/NAME.toml: ptzhost-serve@NAME.service.
  set(PDDLL_BIN_DIR ${PDDLL_DEB_PREFIX}/${CMAKE_INSTALL_BINDIR})
  set(PDDLL_DOC_DIR ${PDDLL_DEB_PREFIX}/${CMAKE_INSTALL_DOCDIR})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/ptzhost-serve@.service.in ${PROJECT_BINARY_DIR}/ptzhost-serve@.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/ptzhost-serve@.service DESTINATION lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/studio.toml DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
if(TARGET ptzhost AND NOT WIN32)
  # The Windows driver process, for checking and serving DLLs under Wine,
  # from the win32 build of the same source when there is one (build it
  # first: the package then carries it, where ptzhost looks for it).
  set(PDDLL_WIN32_BUILD_DIR ${PROJECT_SOURCE_DIR}/build/win32 CACHE PATH
      "The win32 build whose pddll.dll and ptzhost-driver.exe the ptzhost tests run under Wine")
  install(FILES ${PDDLL_WIN32_BUILD_DIR}/bin/ptzhost-driver.exe DESTINATION ${CMAKE_INSTALL_DATADIR}/pddll/win32
          OPTIONAL)
  # Stripped with the package's other programs (CPack strips what it ships).
  find_program(PDDLL_MINGW_STRIP i686-w64-mingw32-strip)
  if(PDDLL_MINGW_STRIP)
    set(exe "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/pddll/win32/ptzhost-driver.exe")
    install(CODE "if(CMAKE_INSTALL_DO_STRIP AND EXISTS \"${exe}\")
  execute_process(COMMAND \"${PDDLL_MINGW_STRIP}\" --strip-unneeded \"${exe}\")
endif()")
  endif()
endif()
# The documents a driver author works from.
file(GLOB PDDLL_DOCUMENTS ${PROJECT_SOURCE_DIR}/docs/*.md ${PROJECT_SOURCE_DIR}/docs/*.png)
install(FILES ${PDDLL_DOCUMENTS} ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/driver/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/driver)

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/pddll)
install(EXPORT pddllTargets NAMESPACE pddll:: DESTINATION ${config_dir})
set(PDDLL_PTZHOST_NAME ptzhost${CMAKE_EXECUTABLE_SUFFIX})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pddllConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pddllConfig.cmake INSTALL_DESTINATION ${config_dir}
  PATH_VARS CMAKE_INSTALL_BINDIR CMAKE_INSTALL_DATADIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pddllConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/pddllConfig.cmake ${PROJECT_BINARY_DIR}/pddllConfigVersion.cmake
        DESTINATION ${config_dir})

# What a driver author builds with: pddll_add_driver (included by
# pddllConfig.cmake), its embedding script, a toolchain file for the Win32
# DLL, and the schema of the capabilities document.
set(PDDLL_KIT_DIR ${CMAKE_INSTALL_DATADIR}/pddll/cmake)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/pddll_add_driver.cmake ${PROJECT_SOURCE_DIR}/cmake/pddll_embed.cmake
        DESTINATION ${PDDLL_KIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/cmake/pddll-i686-w64-mingw32.cmake DESTINATION ${PDDLL_KIT_DIR}
        RENAME i686-w64-mingw32.cmake)
install(FILES ${PROJECT_SOURCE_DIR}/interface/capabilities.xsd DESTINATION ${CMAKE_INSTALL_DATADIR}/pddll)

set(PDDLL_INSTALLED_DRIVER "\${prefix}/${driver_dir}/$<TARGET_FILE_NAME:pddll>")
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.txt DESTINATION .)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/pddll.pc.in ${PROJECT_BINARY_DIR}/pddll.pc.in @ONLY)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/pddll.pc INPUT ${PROJECT_BINARY_DIR}/pddll.pc.in)
install(FILES ${PROJECT_BINARY_DIR}/pddll.pc DESTINATION ${CMAKE_INSTALL_DATADIR}/pkgconfig)

# A .deb natively, a .zip of the DLL, header and README for Windows; both
# named with the project's version.
set(CPACK_PACKAGE_NAME pddll)
set(CPACK_PACKAGE_VENDOR "pddll")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES TRUE)  # what ships carries no debug information
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME pddll-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_FILE_NAME pddll_${PROJECT_VERSION}_amd64)
  set(CPACK_PACKAGING_INSTALL_PREFIX ${PDDLL_DEB_PREFIX})
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "pddll developers")
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)  # ptzhost's libraries, found by dpkg-shlibdeps
  # What an author's `ptzhost new` project is built and checked with: CMake,
  # the native and the mingw-w64 compilers (the toolchain file names the
  # -posix ones) and Wine for the DLL's check. wine32 is an i386 package:
  # apt brings it once `dpkg --add-architecture i386` was run, and skips it
  # otherwise (a .so is then still checked; a DLL is not).
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
      "cmake (>= 3.20), make | ninja-build, g++, g++-mingw-w64-i686-posix, wine, wine32")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libxml2-utils")  # xmllint, for the capabilities schema
endif()
include(CPack)
