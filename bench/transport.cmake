# Host-call round trips, recording and submission (scripts/bench transport).
orq_add_bench(transport SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport.cpp
              LIBS orq_sim_kernel orq_sim_host orq_transport)
