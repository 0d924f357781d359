# What hostile callers cost rpc.nodeproxyd and rpc.dgd within their
# connection bounds, on simulated clusters: bench/bench_bounds [CALLS]
set(_bb ${CMAKE_CURRENT_LIST_DIR})
add_executable(bench_bounds ${_bb}/bench_bounds.cc ${_bb}/bounds_probe.cc
  ${PROJECT_SOURCE_DIR}/tests/cmd/nodeproxyd/raw_rpc.cc)
target_include_directories(bench_bounds PRIVATE ${PROJECT_SOURCE_DIR}/tests/cmd/nodeproxyd)
target_link_libraries(bench_bounds PRIVATE mdsim_cluster mdc_prot mdcore)
target_compile_definitions(bench_bounds PRIVATE BENCH_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# What the boot hooks of its nodes install and start.
add_dependencies(bench_bounds plx_kx rpc.nodeproxyd devbind kxadm rpclisten svcsup rpc.dgd mdlocaldb disksim_cmd
  simcluster)
