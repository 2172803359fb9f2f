# The GDeflate reference decoder beside zlib's inflate, and the carried shader
# on the shader interpreter (scripts/bench gdeflate).
find_package(ZLIB REQUIRED)
orq_add_bench(gdeflate SOURCES ${CMAKE_CURRENT_LIST_DIR}/gdeflate.cpp
              LIBS orq_gdeflate_codec orq_ddi orq_oracle ZLIB::ZLIB)
