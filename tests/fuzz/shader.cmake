# Parsers of outside shader bytes: application code through ingress and the
# container readers, persistent-cache records returned by the runtime, and
# the part and root-signature readers of the variant requests.
foreach(target ingress runtime-cache queries geometry-stream)
  orq_add_fuzzer(shader-${target} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/shader-${target}-fuzz.cpp
                 LIBS orq_shader)
endforeach()
