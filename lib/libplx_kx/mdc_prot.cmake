# The node daemon protocol, shared by the plug-in (client) and rpc.nodeproxyd
# (server): XDR routines, client stubs and the server's dispatcher generated
# from mdc_prot.x, plus the error-number table.
#
# The stubs are generated in the reentrant form (-M): every client stub takes
# a result buffer and returns the RPC status, and every server procedure
# fills a result record and says whether a reply is to be sent. Server-side
# library errors go to the system log (-L).
set(_mdc_src ${CMAKE_CURRENT_LIST_DIR})
set(_mdc_out ${CMAKE_CURRENT_BINARY_DIR}/mdc_prot)
file(MAKE_DIRECTORY ${_mdc_out})
add_custom_command(
  OUTPUT ${_mdc_out}/mdc_prot.h ${_mdc_out}/mdc_prot_xdr.c ${_mdc_out}/mdc_prot_clnt.c ${_mdc_out}/mdc_prot_svc.c
  COMMAND ${CMAKE_COMMAND} -E copy ${_mdc_src}/mdc_prot.x ${_mdc_out}/mdc_prot.x
  COMMAND ${RPCGEN} -M -h -o mdc_prot.h mdc_prot.x
  COMMAND ${RPCGEN} -M -c -o mdc_prot_xdr.c mdc_prot.x
  COMMAND ${RPCGEN} -M -l -o mdc_prot_clnt.c mdc_prot.x
  COMMAND ${RPCGEN} -M -L -m -o mdc_prot_svc.c mdc_prot.x
  DEPENDS ${_mdc_src}/mdc_prot.x
  WORKING_DIRECTORY ${_mdc_out}
  COMMENT "rpcgen mdc_prot.x")

# Generated code declares variables it does not use and casts procedure types.
set_source_files_properties(
  ${_mdc_out}/mdc_prot_xdr.c ${_mdc_out}/mdc_prot_clnt.c ${_mdc_out}/mdc_prot_svc.c
  PROPERTIES COMPILE_OPTIONS "-Wno-unused-variable;-Wno-unused-parameter;-Wno-cast-function-type")

add_library(mdc_prot STATIC
  ${_mdc_out}/mdc_prot_xdr.c ${_mdc_out}/mdc_prot_clnt.c
  ${_mdc_src}/mdc_xdr_str.cc ${_mdc_src}/mdc_errors.cc)
target_include_directories(mdc_prot PUBLIC ${_mdc_out} ${_mdc_src})
target_link_libraries(mdc_prot PUBLIC PkgConfig::TIRPC)

# The dispatcher calls the server procedures that the daemon defines.
add_library(mdc_prot_svc STATIC ${_mdc_out}/mdc_prot_svc.c)
target_link_libraries(mdc_prot_svc PUBLIC mdc_prot)
