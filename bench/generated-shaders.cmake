# What pipeline creation pays for its generated stages: a signature part read
# into records beside copying its bytes, and a generated text served from the
# process cache beside building its key (scripts/bench generated-shaders);
# where the Vulkan runner is built, each generated stage's text beside one
# glslang compile of it and a 64k-triangle draw through one.
if(TARGET orq_vulkan_oracle)
  orq_add_bench(generated-shaders SOURCES ${CMAKE_CURRENT_LIST_DIR}/generated-shaders.cpp
                ${CMAKE_CURRENT_LIST_DIR}/generated-stages-vulkan.cpp LIBS orq_shader orq_sim_dxcompiler orq_vulkan_oracle)
else()
  orq_add_bench(generated-shaders SOURCES ${CMAKE_CURRENT_LIST_DIR}/generated-shaders.cpp
                LIBS orq_shader orq_sim_dxcompiler)
endif()
