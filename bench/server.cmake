# The control server: the live audio callback's duration on a real JACK server
# while WebSocket clients move parameters. Needs the test helpers (JACK server
# and clients, the WebSocket client), so it is built with the tests.
if(TARGET vk_server AND TARGET vk_jack_testsupport AND TARGET vk_server_testnet)
  vk_add_bench(bench_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_server.cpp
               LIBS vk_server vk_server_testnet vk_jack_testsupport)
  target_include_directories(bench_server PRIVATE ${CMAKE_SOURCE_DIR}/tests/server)
endif()
