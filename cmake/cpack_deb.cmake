# `cpack` in a build directory makes the Debian package tallowbin_VERSION_ARCH.deb
# from the install component "server" alone; the settings library's
# development files stay out of it.
set(TALLOWBIN_MAINTAINER "tallowbin maintainers <maintainers@tallowbin.invalid>"
  CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallowbin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TALLOWBIN_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME tallowbin)
set(CPACK_DEBIAN_SERVER_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION httpd)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
  "small HTTP file server for one directory tree, with upload and delete
tallowbin serves the files under one directory over plain HTTP on all
interfaces, with index pages, byte ranges, conditional requests and gzip
compression. A directory without an index page is shown with an upload form
and a delete button in front of every entry.

There is no login and no encryption: run it on a trusted network or behind a
reverse proxy. The unit template tallowbin@.service serves one directory as
the unprivileged system user tallowbin, which the package creates.")

# Library dependencies come from dpkg-shlibdeps; adduser runs in postinst.
set(CPACK_DEBIAN_SERVER_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS adduser)
# The environment file is a conffile: an upgrade keeps the port that was set.
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm
  ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
