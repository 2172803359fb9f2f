# GDeflate streams through the reference decoder.
orq_add_fuzzer(gdeflate-decoder SOURCES ${CMAKE_CURRENT_LIST_DIR}/gdeflate-decoder-fuzz.cpp
               LIBS orq_gdeflate_codec)
