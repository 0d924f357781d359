# globalize -a on three simulated nodes for sets of 10 and 1,000 components,
# with where the time goes: bench/bench_globalize [COMPONENTS...]
add_executable(bench_globalize ${CMAKE_CURRENT_LIST_DIR}/bench_globalize.cc)
target_link_libraries(bench_globalize PRIVATE mdsim_cluster)
# Run inside the nodes: the drives' labels with five data slices, and the
# moments globalize's progress lines arrive.
add_executable(globalize_slices ${CMAKE_CURRENT_LIST_DIR}/globalize_slices.cc)
target_link_libraries(globalize_slices PRIVATE disksim)
add_executable(stamp_lines ${CMAKE_CURRENT_LIST_DIR}/stamp_lines.cc)
target_compile_definitions(bench_globalize PRIVATE MD_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                   DISKSIM_BIN="$<TARGET_FILE:disksim_cmd>"
                                                   UNITCFG_BIN="$<TARGET_FILE:unitcfg>"
                                                   SLICES_BIN="$<TARGET_FILE:globalize_slices>"
                                                   STAMP_BIN="$<TARGET_FILE:stamp_lines>")
add_dependencies(bench_globalize globalize_slices stamp_lines globalize swapcomp dgadm unitcfg rpc.dgd rpc.nodeproxyd
  devbind ownerd mdlocaldb disksim_cmd simcluster svcsup kxadm)
