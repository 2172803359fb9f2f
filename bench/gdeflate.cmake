# The GDeflate reference decoder beside zlib's inflate (scripts/bench gdeflate).
find_package(ZLIB REQUIRED)
orq_add_bench(gdeflate SOURCES ${CMAKE_CURRENT_LIST_DIR}/gdeflate.cpp LIBS orq_gdeflate_codec ZLIB::ZLIB)
