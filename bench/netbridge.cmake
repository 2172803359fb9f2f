# The network worker's packet path and checksum (scripts/bench netbridge).
orq_add_bench(netbridge SOURCES ${CMAKE_CURRENT_LIST_DIR}/netbridge-packet-path.cpp LIBS orq_sim_netbridge)
# The worker beside DPDK's vhost-user back end, both fed by one testpmd
# virtio-user front end (scripts/bench netbridge-dpdk).
orq_add_bench(netbridge-dpdk SOURCES ${CMAKE_CURRENT_LIST_DIR}/netbridge-dpdk.cpp LIBS orq_sim_netbridge)
