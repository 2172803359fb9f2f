# The command-stream walker both ends of the host wire share.
orq_add_fuzzer(command-walker SOURCES ${CMAKE_CURRENT_LIST_DIR}/command-walker-fuzz.cpp LIBS orq_protocol)
