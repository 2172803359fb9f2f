# Descriptor writes, copies, publication and residency (scripts/bench descriptors).
orq_add_bench(descriptors SOURCES ${CMAKE_CURRENT_LIST_DIR}/descriptors.cpp
              LIBS orq_sim_kernel orq_sim_host orq_sim_runtime orq_ddi)
