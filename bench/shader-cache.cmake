# The process-wide variant cache: hit latency against container size and
# threads, beside hashing the key once; trimming under budget pressure.
orq_add_bench(shader-cache SOURCES ${CMAKE_CURRENT_LIST_DIR}/shader-cache.cpp LIBS orq_shader)
