# Where `cmake --install` puts things, relative to the install prefix. The
# library records this layout, so that an installed tree finds its own
# configuration and converter tables under whatever prefix it was installed
# to (see src/libraries/libdebug/install.cpp).
#
#   QUV_INSTALL_HOMEDIR    the installation directory: etc/quvldap.conf and
#                          codeset/ (empty: the prefix itself)
#   QUV_INSTALL_PKGLIBDIR  the SASL plug-ins, the directory plug-in and the
#                          toolkit stand-ins it runs with
#   QUV_INSTALL_INCLUDEDIR lber.h and ldap.h (a directory of their own, so
#                          that they never collide with another LDAP library's)
set(QUV_INSTALL_HOMEDIR "" CACHE STRING "Installation directory (configuration, converter tables), relative to the prefix")
set(QUV_INSTALL_PKGLIBDIR "${CMAKE_INSTALL_LIBDIR}/quvldap" CACHE STRING "Plug-ins and toolkit libraries, relative to the prefix")
set(QUV_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/quvldap" CACHE STRING "Public headers, relative to the prefix")
set(QUV_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/quvldap" CACHE STRING "CMake package files, relative to the prefix")

foreach(dir QUV_INSTALL_HOMEDIR QUV_INSTALL_PKGLIBDIR QUV_INSTALL_INCLUDEDIR QUV_INSTALL_CMAKEDIR)
  if(IS_ABSOLUTE "${${dir}}")
    message(FATAL_ERROR "${dir} must be relative to the install prefix")
  endif()
endforeach()

if(QUV_INSTALL_HOMEDIR STREQUAL "")
  set(QUV_INSTALL_HOME_DESTINATION .)
  set(QUV_DEFAULT_HOME "${CMAKE_INSTALL_PREFIX}")
else()
  set(QUV_INSTALL_HOME_DESTINATION "${QUV_INSTALL_HOMEDIR}")
  set(QUV_DEFAULT_HOME "${CMAKE_INSTALL_PREFIX}/${QUV_INSTALL_HOMEDIR}")
endif()

# Run paths from one installed directory to another, for $ORIGIN.
cmake_path(RELATIVE_PATH QUV_INSTALL_PKGLIBDIR BASE_DIRECTORY "${CMAKE_INSTALL_LIBDIR}" OUTPUT_VARIABLE QUV_RPATH_LIB_TO_PKGLIB)
cmake_path(RELATIVE_PATH CMAKE_INSTALL_LIBDIR BASE_DIRECTORY "${QUV_INSTALL_PKGLIBDIR}" OUTPUT_VARIABLE QUV_RPATH_PKGLIB_TO_LIB)
cmake_path(RELATIVE_PATH QUV_INSTALL_PKGLIBDIR BASE_DIRECTORY "${CMAKE_INSTALL_BINDIR}" OUTPUT_VARIABLE QUV_RPATH_BIN_TO_PKGLIB)
