vk_add_test(test_selftest SOURCES ${CMAKE_CURRENT_LIST_DIR}/selftest_test.cpp LIBS vk_base)
target_compile_definitions(test_selftest PRIVATE VK_KARAOKE_BIN="$<TARGET_FILE:velmora-karaoke>")
add_dependencies(test_selftest velmora-karaoke)
