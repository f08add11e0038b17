# The built-in root certificates of the server client: the public roots of
# Debian's ca-certificates package, embedded into kovra_remote at build time
# so that the system's trust store is never read at run time. Local additions
# to /etc/ssl/certs are left out on purpose. Updating the package and
# rebuilding brings the set up to date.
#
# Included from core/CMakeLists.txt: kovra_embed_ca_bundle(<target>).
# Run as a script (cmake -P) it writes OUT from the certificates in DIR.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB _certs ${DIR}/*.crt)
  list(SORT _certs)
  list(LENGTH _certs _count)
  if(_count EQUAL 0)
    message(FATAL_ERROR "no root certificates in ${DIR} (install ca-certificates)")
  endif()
  set(_pem "")
  foreach(_cert IN LISTS _certs)
    file(READ ${_cert} _text)
    string(APPEND _pem "${_text}")
  endforeach()
  file(WRITE ${OUT}.tmp
    "// Generated from ${DIR} (${_count} certificates); do not edit.\n"
    "#include <string_view>\n"
    "namespace kovra::remote {\n"
    "std::string_view builtin_roots() {\n"
    "  static constexpr char kPem[] = R\"kovra_pem(${_pem})kovra_pem\";\n"
    "  return {kPem, sizeof kPem - 1};\n"
    "}\n"
    "}  // namespace kovra::remote\n")
  file(RENAME ${OUT}.tmp ${OUT})
  return()
endif()

set(KOVRA_CA_DIR /usr/share/ca-certificates/mozilla CACHE PATH "Folder of the PEM root certificates to embed")

function(kovra_embed_ca_bundle target)
  file(GLOB _certs CONFIGURE_DEPENDS ${KOVRA_CA_DIR}/*.crt)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/builtin_roots.cpp)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${KOVRA_CA_DIR} -DOUT=${_out} -P ${PROJECT_SOURCE_DIR}/cmake/CaBundle.cmake
    DEPENDS ${_certs} ${PROJECT_SOURCE_DIR}/cmake/CaBundle.cmake
    COMMENT "Embedding the built-in root certificates"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()
