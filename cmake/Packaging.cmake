# Install rules, the fully static build and the Debian package for tarnwell and tarnwell-scale.
# Included at the end of the top-level CMakeLists.txt, after both program targets exist.

include(GNUInstallDirs)

set(tarnwell_programs tarnwell tarnwell-scale)
set(tarnwell_deploy_dir ${PROJECT_SOURCE_DIR}/deploy)

# A static executable needs no loader, libc or libstdc++ at run time, so it runs in an empty root
# file system (the scratch container image). glibc 2.34 and later carry the thread functions in
# libc.a itself, so -static with -pthread links threads without whole-archive tricks. Where the
# toolchain can, the executable is a static PIE and keeps address space randomisation.
option(TARNWELL_STATIC "Link tarnwell and tarnwell-scale as fully static executables" OFF)
if(TARNWELL_STATIC)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -static-pie tarnwell_has_static_pie)
  if(tarnwell_has_static_pie)
    # Plain -fPIE, not POSITION_INDEPENDENT_CODE: that property also adds -pie to the link line,
    # which overrides -static-pie and brings back the dynamic loader.
    target_compile_options(tarnwell_http PUBLIC -fPIE)
    foreach(program ${tarnwell_programs})
      target_compile_options(${program} PRIVATE -fPIE)
    endforeach()
    set(tarnwell_static_flag -static-pie)
  else()
    set(tarnwell_static_flag -static)
  endif()
  foreach(program ${tarnwell_programs})
    # A static build exists to be copied into an image, so its release binaries come stripped.
    target_link_options(${program} PRIVATE ${tarnwell_static_flag} -pthread
                        $<$<CONFIG:Release,MinSizeRel>:-s>)
  endforeach()
endif()

# Release installs are stripped: the symbol table is a sixth of the release binary and nothing
# at run time reads it. The same variable drives `cmake --install --strip` for other build types.
install(CODE [[
  if(CMAKE_INSTALL_CONFIG_NAME MATCHES "^(Release|MinSizeRel)$")
    set(CMAKE_INSTALL_DO_STRIP TRUE)
  endif()
]])
install(TARGETS ${tarnwell_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# man installs pages compressed; gzip -n keeps the archive byte-identical from build to build.
set(tarnwell_man_pages)
foreach(page tarnwell.8 tarnwell-scale.8)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${tarnwell_deploy_dir}/${page} ${CMAKE_CURRENT_BINARY_DIR}/man/${page}
    COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/man/${page}
    DEPENDS ${tarnwell_deploy_dir}/${page}
    COMMENT "Compressing man page ${page}"
    VERBATIM)
  list(APPEND tarnwell_man_pages ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
endforeach()
add_custom_target(tarnwell_man ALL DEPENDS ${tarnwell_man_pages})
install(FILES ${tarnwell_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The unit in deploy/ starts /usr/bin/tarnwell, where the Debian package puts it. The path is
# rewritten when the install prefix is chosen (at install time: CPack installs with /usr, a
# `cmake --install --prefix /opt/tarnwell` with that), so an installed unit always starts the
# binary installed beside it.
install(CODE "set(tarnwell_unit_source \"${tarnwell_deploy_dir}/tarnwell.service\")
  set(tarnwell_unit_staged \"${CMAKE_CURRENT_BINARY_DIR}/unit/tarnwell.service\")
  set(tarnwell_bindir \"${CMAKE_INSTALL_BINDIR}\")")
install(CODE [[
  file(READ "${tarnwell_unit_source}" unit)
  if(IS_ABSOLUTE "${tarnwell_bindir}")
    set(binary "${tarnwell_bindir}/tarnwell")
  else()
    set(binary "${CMAKE_INSTALL_PREFIX}/${tarnwell_bindir}/tarnwell")
  endif()
  string(REPLACE "ExecStart=/usr/bin/tarnwell" "ExecStart=${binary}" unit "${unit}")
  file(WRITE "${tarnwell_unit_staged}" "${unit}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system"
       TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${tarnwell_unit_staged}")
]])

# Debian package: both programs, the unit and the man pages, installed under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tarnwell developers <tarnwell@localhost>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/1.x endpoint that answers every request with 200")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tarnwell listens on TCP port 8080 and answers every request with status 200 and an empty body.
It takes no arguments and no configuration, runs one event loop per usable CPU and stops cleanly
on SIGTERM. The package ships tarnwell and tarnwell-scale (the same program under a second name),
a systemd unit and the man page tarnwell(8).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps turns the dynamic build's libc/libstdc++ needs into Depends; a static build has none.
if(TARNWELL_STATIC)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# cpack asks dpkg for the architecture, which names the build machine's; a cross build names the
# target's (cmake/aarch64-linux-gnu.cmake sets it for arm64).
if(CMAKE_CROSSCOMPILING)
  if(NOT TARNWELL_DEB_ARCHITECTURE)
    message(FATAL_ERROR "A cross build must set TARNWELL_DEB_ARCHITECTURE (the toolchain file does)")
  endif()
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TARNWELL_DEB_ARCHITECTURE})
endif()
# Package timestamps come from the last commit; see the file for how.
set(CPACK_TARNWELL_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${tarnwell_deploy_dir}/debian/postinst
    ${tarnwell_deploy_dir}/debian/prerm
    ${tarnwell_deploy_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
