# The node daemon and device binding on simulated clusters: bench/bench_nodeproxyd
set(_np ${CMAKE_CURRENT_LIST_DIR})
set(_np_out ${CMAKE_CURRENT_BINARY_DIR}/minimal_prot)
file(MAKE_DIRECTORY ${_np_out})
add_custom_command(
  OUTPUT ${_np_out}/minimal_prot.h ${_np_out}/minimal_prot_svc.c
  COMMAND ${CMAKE_COMMAND} -E copy ${_np}/minimal_prot.x ${_np_out}/minimal_prot.x
  COMMAND ${RPCGEN} -M -h -o minimal_prot.h minimal_prot.x
  COMMAND ${RPCGEN} -M -L -m -o minimal_prot_svc.c minimal_prot.x
  DEPENDS ${_np}/minimal_prot.x
  WORKING_DIRECTORY ${_np_out}
  COMMENT "rpcgen minimal_prot.x")
set_source_files_properties(${_np_out}/minimal_prot_svc.c PROPERTIES
  COMPILE_OPTIONS "-Wno-unused-variable;-Wno-unused-parameter;-Wno-cast-function-type")

add_executable(minimal_server ${_np}/minimal_server.cc ${_np_out}/minimal_prot_svc.c)
target_include_directories(minimal_server PRIVATE ${_np_out})
target_link_libraries(minimal_server PRIVATE PkgConfig::TIRPC)

add_executable(mdcbench ${_np}/mdcbench.cc)
target_link_libraries(mdcbench PRIVATE mdc_prot plxkx_binding)
set_target_properties(mdcbench PROPERTIES ENABLE_EXPORTS ON)

add_executable(bench_nodeproxyd ${_np}/bench_nodeproxyd.cc)
target_link_libraries(bench_nodeproxyd PRIVATE mdsim_cluster)
target_compile_definitions(bench_nodeproxyd PRIVATE
  BENCH_BUILD_DIR="${PROJECT_BINARY_DIR}" BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(bench_nodeproxyd minimal_server mdcbench plx_kx rpc.nodeproxyd devbind kxadm rpclisten)
