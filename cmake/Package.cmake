# CPack: one Debian package per install component (cmake/Install.cmake), pontivex and
# pontivex-relay, their library dependencies worked out by dpkg-shlibdeps.
#   cpack --config build/default/CPackConfig.cmake -B build/default/packages
set(PONTIVEX_PACKAGE_MAINTAINER "pontivex developers <pontivex@example.org>" CACHE STRING
    "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pontivex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PONTIVEX_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL pontivex pontivex-relay)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PONTIVEX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PONTIVEX_PACKAGE_NAME pontivex)
set(CPACK_DEBIAN_PONTIVEX_DESCRIPTION
"make local HTTP services reachable by name
pontivex forwards requests to services on localhost, routed by path prefix,
either through a relay server over a WebSocket (tunnel mode, with a public
URL) or as an HTTPS domain on 127.0.0.1 with a self-signed certificate and a
hosts-file line (local mode).")

set(CPACK_DEBIAN_PONTIVEX-RELAY_PACKAGE_NAME pontivex-relay)
set(CPACK_DEBIAN_PONTIVEX-RELAY_DESCRIPTION
"relay server for pontivex tunnel mode
pontivex-relay gives tunnels opened by pontivex public names under a domain
and passes each request for a name through its tunnel. It includes a
systemd unit that runs it unprivileged, with its tokens as a credential.")
set(CPACK_DEBIAN_PONTIVEX-RELAY_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/prerm;${PROJECT_SOURCE_DIR}/packaging/debian/postrm")

include(CPack)
