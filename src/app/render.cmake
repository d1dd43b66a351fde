# The offline render tool: build/velmora-render.
add_executable(velmora-render ${CMAKE_CURRENT_LIST_DIR}/render_main.cpp ${CMAKE_CURRENT_LIST_DIR}/render.cpp)
target_compile_options(velmora-render PRIVATE ${VK_WARNINGS})
target_link_libraries(velmora-render PRIVATE vk_engine CLI11::CLI11 PkgConfig::SNDFILE)
