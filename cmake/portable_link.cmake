# TALLOWBIN_PORTABLE: the binary links every library but the C library
# statically (Boost.Context, Boost.URL, yaml-cpp, expat, zlib, libcrypto, libstdc++, libgcc), so
# it can be copied to another Linux machine with the same or a newer glibc.
# glibc stays shared: a static glibc cannot load the NSS modules it may need.
if(NOT TALLOWBIN_PORTABLE)
  return()
endif()

set(Boost_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
add_link_options(-static-libstdc++ -static-libgcc)

# yaml-cpp's package files import only its shared library; a target of the
# same name defined first makes them stand aside.
find_library(TALLOWBIN_YAML_CPP_ARCHIVE NAMES libyaml-cpp.a REQUIRED)
add_library(yaml-cpp STATIC IMPORTED GLOBAL)
set_target_properties(yaml-cpp PROPERTIES IMPORTED_LOCATION ${TALLOWBIN_YAML_CPP_ARCHIVE})

# expat (WebDAV's XML bodies): FindEXPAT leaves an EXPAT::EXPAT defined
# first alone, so this archive is the one linked.
find_library(TALLOWBIN_EXPAT_ARCHIVE NAMES libexpat.a REQUIRED)
add_library(EXPAT::EXPAT STATIC IMPORTED GLOBAL)
set_target_properties(EXPAT::EXPAT PROPERTIES IMPORTED_LOCATION ${TALLOWBIN_EXPAT_ARCHIVE})
