# Parsers of outside shader bytes: application code through ingress and the
# container readers, and persistent-cache records returned by the runtime.
foreach(target ingress runtime-cache)
  orq_add_fuzzer(shader-${target} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shader-${target}-fuzz.cpp
                 LIBS orq_shader)
endforeach()
