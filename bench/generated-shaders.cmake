# What pipeline creation pays for its generated stages: a signature part read
# into records beside copying its bytes, and a generated text served from the
# process cache beside building its key (scripts/bench generated-shaders).
orq_add_bench(generated-shaders SOURCES ${CMAKE_CURRENT_LIST_DIR}/generated-shaders.cpp
              LIBS orq_shader orq_sim_dxcompiler)
