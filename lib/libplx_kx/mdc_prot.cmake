# The node daemon protocol, shared by the plug-in (client) and rpc.nodeproxyd
# (server): XDR routines, client stubs and the server's dispatcher generated
# from mdc_prot.x, plus the error-number table.
md_rpcgen(mdc_prot ${CMAKE_CURRENT_LIST_DIR}/mdc_prot.x)

add_library(mdc_prot STATIC ${mdc_prot_XDR_SRC} ${mdc_prot_CLNT_SRC}
            ${CMAKE_CURRENT_LIST_DIR}/mdc_xdr_str.cc ${CMAKE_CURRENT_LIST_DIR}/mdc_errors.cc)
target_include_directories(mdc_prot PUBLIC ${mdc_prot_OUT} ${CMAKE_CURRENT_LIST_DIR})
# The protocol's string routine is the one the core library's protocols use.
target_include_directories(mdc_prot PRIVATE ${PROJECT_SOURCE_DIR}/lib/core/foundation)
target_link_libraries(mdc_prot PUBLIC PkgConfig::TIRPC)

# The dispatcher calls the server procedures that the daemon defines.
add_library(mdc_prot_svc STATIC ${mdc_prot_SVC_SRC})
target_link_libraries(mdc_prot_svc PUBLIC mdc_prot)
