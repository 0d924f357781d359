# The node daemon and device binding on simulated clusters: bench/bench_nodeproxyd
set(_np ${CMAKE_CURRENT_LIST_DIR})
md_rpcgen(minimal_prot ${_np}/minimal_prot.x)

add_executable(minimal_server ${_np}/minimal_server.cc ${minimal_prot_SVC_SRC})
target_include_directories(minimal_server PRIVATE ${minimal_prot_OUT})
target_link_libraries(minimal_server PRIVATE PkgConfig::TIRPC)

add_executable(mdcbench ${_np}/mdcbench.cc)
target_link_libraries(mdcbench PRIVATE mdc_prot plxkx_binding)
set_target_properties(mdcbench PROPERTIES ENABLE_EXPORTS ON)

add_executable(bench_nodeproxyd ${_np}/bench_nodeproxyd.cc)
target_link_libraries(bench_nodeproxyd PRIVATE mdsim_cluster)
target_compile_definitions(bench_nodeproxyd PRIVATE
  BENCH_BUILD_DIR="${PROJECT_BINARY_DIR}" BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(bench_nodeproxyd minimal_server mdcbench plx_kx rpc.nodeproxyd devbind kxadm rpclisten)
