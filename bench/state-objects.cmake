# State-object creation beside its host calls, identifier queries beside a
# copy of the identifier, ray-dispatch recording beside a copy of its record
# (scripts/bench state-objects).
orq_add_bench(state-objects SOURCES ${CMAKE_CURRENT_LIST_DIR}/state-objects.cpp
              LIBS orq_sim_kernel orq_sim_host orq_ddi orq_sim_runtime)
