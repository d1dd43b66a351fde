# The audio layer: the duration of the stream callback path on a real JACK
# server (dummy driver, started by the benchmark) and the round-trip analysis.
if(TARGET vk_jack_testsupport)
  vk_add_bench(bench_audio SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_audio.cpp LIBS vk_jack_testsupport)
endif()
