vk_add_test(test_render
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_test.cpp ${CMAKE_CURRENT_LIST_DIR}/render_units_test.cpp
                    ${CMAKE_SOURCE_DIR}/src/app/render.cpp
            LIBS vk_engine PkgConfig::SNDFILE)
target_compile_definitions(test_render PRIVATE VK_RENDER_TOOL="$<TARGET_FILE:velmora-render>")
add_dependencies(test_render velmora-render)
