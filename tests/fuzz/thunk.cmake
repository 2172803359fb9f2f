# Adapter-query answers from the host, widened by the thunk library.
orq_add_fuzzer(thunk-query
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/thunk-query.cpp
  LIBS orq_thunk orq_sim_kernel)
