# SPDX-License-Identifier: Apache-2.0
# Debian packages of one build (CPack, DEB generator):
#   vykagent   the agent, vykctl, vyk-inventory, vyk-custom, the service
#   vyk-server the reference management server and its service (only when
#              src/server builds the vyk-server target)
# `cpack -G DEB` in a build directory makes them; scripts/package.sh builds
# both from a clean clone and checks them.
#
# Install components: "agent" and "server" go into the packages; "tree" (the
# example conf/, TavroCustom.xml and the unit's copy under the installation
# directory) only into a plain `cmake --install`. The files the packages alone
# carry (/etc, /lib/systemd, /usr/share, the links) are EXCLUDE_FROM_ALL, so a
# plain install never writes outside its prefix.
set(VYK_PKG_SRC ${CMAKE_CURRENT_LIST_DIR})
set(VYK_PKG_BIN ${CMAKE_BINARY_DIR}/packaging)
set(VYK_PKG_PREFIX /opt/vykagent)
set(VYK_HAVE_SERVER FALSE)
if(TARGET vyk-server)
  set(VYK_HAVE_SERVER TRUE)
endif()

# --- man pages, changelog: compressed as Debian wants them ----------------
set(VYK_MAN_PAGES vykagent.8 vykctl.8 vyk-inventory.1 vyk-custom.8)
if(VYK_HAVE_SERVER)
  list(APPEND VYK_MAN_PAGES vyk-server.8)
endif()
set(VYK_PKG_VERSION ${PROJECT_VERSION}-1)
# A fixed date keeps the package reproducible; it is the date of this version.
set(VYK_PKG_DATE "Thu, 17 Dec 2026 00:00:00 +0000")
configure_file(${VYK_PKG_SRC}/changelog.in ${VYK_PKG_BIN}/changelog.Debian @ONLY)
set(gz_outputs "")
foreach(page ${VYK_MAN_PAGES})
  list(APPEND gz_outputs ${VYK_PKG_BIN}/${page}.gz)
  add_custom_command(OUTPUT ${VYK_PKG_BIN}/${page}.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/docs/man/${page} > ${VYK_PKG_BIN}/${page}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page} VERBATIM)
endforeach()
add_custom_command(OUTPUT ${VYK_PKG_BIN}/changelog.Debian.gz
  COMMAND gzip -9nc ${VYK_PKG_BIN}/changelog.Debian > ${VYK_PKG_BIN}/changelog.Debian.gz
  DEPENDS ${VYK_PKG_BIN}/changelog.Debian VERBATIM)
list(APPEND gz_outputs ${VYK_PKG_BIN}/changelog.Debian.gz)
add_custom_target(vyk_package_docs ALL DEPENDS ${gz_outputs})

# --- what only the packages carry -------------------------------------------
# Absolute links between top-level directories, as Debian policy wants them;
# the targets do not exist at build time, so they are made at install time.
function(vyk_pkg_link component link target)
  install(CODE "
    set(_l \"\$ENV{DESTDIR}${link}\")
    get_filename_component(_d \"\${_l}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${_d}\")
    file(CREATE_LINK \"${target}\" \"\${_l}\" SYMBOLIC)"
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

function(vyk_pkg_docs component package)
  install(FILES ${VYK_PKG_SRC}/copyright ${VYK_PKG_BIN}/changelog.Debian.gz
          DESTINATION /usr/share/doc/${package} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  install(FILES ${VYK_PKG_SRC}/${package}/lintian-overrides DESTINATION /usr/share/lintian/overrides
          RENAME ${package} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
          COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()

set(VYK_READ_ONLY OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The agent: settings in /etc/vykagent (the installation's conf/ points
# there), the unit, the tools on PATH, the man pages.
install(FILES ${PROJECT_SOURCE_DIR}/install/conf/Tavro.conf DESTINATION /etc/vykagent
        PERMISSIONS ${VYK_READ_ONLY} COMPONENT agent EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/install/systemd/vykagent.service DESTINATION /lib/systemd/system
        PERMISSIONS ${VYK_READ_ONLY} COMPONENT agent EXCLUDE_FROM_ALL)
vyk_pkg_link(agent ${VYK_PKG_PREFIX}/conf /etc/vykagent)
vyk_pkg_link(agent /usr/bin/vykctl ${VYK_PKG_PREFIX}/bin/vykctl)
vyk_pkg_link(agent /usr/bin/vyk-inventory ${VYK_PKG_PREFIX}/bin/vyk-inventory)
vyk_pkg_link(agent /usr/sbin/vyk-custom ${VYK_PKG_PREFIX}/bin/vyk-custom)
foreach(page ${VYK_MAN_PAGES})
  if(page STREQUAL "vyk-server.8")
    continue()
  endif()
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${VYK_PKG_BIN}/${page}.gz DESTINATION /usr/share/man/man${section}
          PERMISSIONS ${VYK_READ_ONLY} COMPONENT agent EXCLUDE_FROM_ALL)
endforeach()
vyk_pkg_docs(agent vykagent)

if(VYK_HAVE_SERVER)
  install(FILES ${PROJECT_SOURCE_DIR}/src/server/server.sample.ini DESTINATION /etc/vyk-server RENAME server.ini
          PERMISSIONS ${VYK_READ_ONLY} COMPONENT server EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/src/server/policy.sample.ini DESTINATION /etc/vyk-server RENAME policy.ini
          PERMISSIONS ${VYK_READ_ONLY} COMPONENT server EXCLUDE_FROM_ALL)
  install(FILES ${VYK_PKG_SRC}/vyk-server/vyk-server.service DESTINATION /lib/systemd/system
          PERMISSIONS ${VYK_READ_ONLY} COMPONENT server EXCLUDE_FROM_ALL)
  vyk_pkg_link(server /usr/sbin/vyk-server ${VYK_PKG_PREFIX}/bin/vyk-server)
  install(FILES ${VYK_PKG_BIN}/vyk-server.8.gz DESTINATION /usr/share/man/man8
          PERMISSIONS ${VYK_READ_ONLY} COMPONENT server EXCLUDE_FROM_ALL)
  vyk_pkg_docs(server vyk-server)
endif()

# --- CPack --------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vykagent)
set(CPACK_PACKAGE_VENDOR "vykagent developers")
set(CPACK_PACKAGE_CONTACT "vykagent developers <vykagent@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${VYK_PKG_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENTS_ALL agent)
if(VYK_HAVE_SERVER)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME vykagent)
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS "udev, iproute2")
set(CPACK_COMPONENT_AGENT_DESCRIPTION "asset agent for Linux desktops
A root daemon that collects the machine's inventory and reports it to the
desktop-asset management server over UDP, keeps unsent reports in an
on-disk queue, registers the machine as an asset, enforces the server's USB
device policy through udev rules, and exchanges state with the desktop front
end through named shared memory. The collection runs at idle CPU and I/O
priority.

Includes vykctl (status, stop), vyk-inventory (one collection as the report
document) and vyk-custom (the signed customization file).")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    ${VYK_PKG_SRC}/vykagent/preinst ${VYK_PKG_SRC}/vykagent/postinst ${VYK_PKG_SRC}/vykagent/prerm
    ${VYK_PKG_SRC}/vykagent/postrm ${VYK_PKG_SRC}/vykagent/conffiles)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME vyk-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "reference management server for vykagent
Speaks the agent's UDP protocol from the server's side: sessions,
asset registration, policy, heartbeats, inventory reports and scans, kept
in a SQLite database, with administrator commands to look at what arrived.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${VYK_PKG_SRC}/vyk-server/postinst ${VYK_PKG_SRC}/vyk-server/prerm
    ${VYK_PKG_SRC}/vyk-server/postrm ${VYK_PKG_SRC}/vyk-server/conffiles)
include(CPack)
