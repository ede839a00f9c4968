# Install rules for what is not a target: headers, the configuration file,
# the pkg-config and CMake package files, documentation and manual pages.
# Included at the end of the top-level CMakeLists.txt, when every target is
# known. Files that name installed paths are written at install time, so
# that `cmake --install --prefix DIR` gives a tree that is right for DIR.
include(CMakePackageConfigHelpers)

set(quv_install_work ${PROJECT_BINARY_DIR}/install-files)

# Headers: <prefix>/include/quvldap/{lber.h,ldap.h}; programs use
# `#include <ldap.h>` with the flags of pkg-config or the CMake target.
install(FILES include/lber.h include/ldap.h DESTINATION ${QUV_INSTALL_INCLUDEDIR})

# quvldap.conf, naming the SASL plug-ins that were built, by absolute path.
set(quv_mechanisms_quvsasl_cyrus CRAM-MD5 DIGEST-MD5 SCRAM-SHA-1 SCRAM-SHA-256 PLAIN)
set(quv_mechanisms_quvsasl_gssapi GSSAPI)
get_property(quv_sasl_plugins GLOBAL PROPERTY QUV_SASL_PLUGINS)
set(QUV_CONF_LINES "")
foreach(plugin IN LISTS quv_sasl_plugins)
  foreach(mechanism IN LISTS quv_mechanisms_${plugin})
    string(APPEND QUV_CONF_LINES "plugin sasl ${mechanism} @QUV_PLUGIN_DIR@/lib${plugin}.so\n")
  endforeach()
endforeach()
configure_file(cmake/quvldap.conf.in ${quv_install_work}/quvldap.conf.in @ONLY)

# quvldap.pc: Libs.private names what the static archive needs.
set(QUV_PC_PREFIX "@QUV_PC_PREFIX@")
set(QUV_PC_LIBS_PRIVATE "-lstdc++ -lm -lpthread -ldl")
configure_file(cmake/quvldap.pc.in ${quv_install_work}/quvldap.pc.in @ONLY)

install(CODE "
  set(QUV_PLUGIN_DIR \"\${CMAKE_INSTALL_PREFIX}/${QUV_INSTALL_PKGLIBDIR}\")
  set(QUV_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${quv_install_work}/quvldap.conf.in\" \"${quv_install_work}/quvldap.conf\" @ONLY)
  configure_file(\"${quv_install_work}/quvldap.pc.in\" \"${quv_install_work}/quvldap.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${QUV_INSTALL_HOME_DESTINATION}/etc\" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${quv_install_work}/quvldap.conf\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
    FILES \"${quv_install_work}/quvldap.pc\")
")

# The CMake package: quvldap::quvldap and quvldap::quvldap_static.
install(EXPORT quvldapTargets NAMESPACE quvldap:: DESTINATION ${QUV_INSTALL_CMAKEDIR})
configure_package_config_file(cmake/quvldapConfig.cmake.in ${quv_install_work}/quvldapConfig.cmake
  INSTALL_DESTINATION ${QUV_INSTALL_CMAKEDIR})
write_basic_package_version_file(${quv_install_work}/quvldapConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${quv_install_work}/quvldapConfig.cmake ${quv_install_work}/quvldapConfigVersion.cmake
  DESTINATION ${QUV_INSTALL_CMAKEDIR})

# Documentation.
file(GLOB quv_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES README.md ${quv_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Manual pages, and a link for every other name a page's NAME section lists.
file(GLOB quv_man_pages ${PROJECT_SOURCE_DIR}/docs/man/*.[1-8])
foreach(page IN LISTS quv_man_pages)
  string(REGEX REPLACE ".*\\.([1-8])$" "\\1" section "${page}")
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
install(CODE "
  set(QUV_MAN_PAGES \"${quv_man_pages}\")
  set(QUV_MAN_DIR \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/QuvManLinks.cmake\")
")
