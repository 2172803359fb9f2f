# Host answers to the transport's calls.
orq_add_fuzzer(transport-reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport-reply-fuzz.cpp
               LIBS orq_sim_kernel orq_sim_host orq_transport)
