# Time-based units (echo, reverb, chorus, flanger, doubler, widener), one
# 128-frame block each; JUCE's Reverb and Chorus alongside when JUCE is
# installed (Debian: juce-modules-source).
vk_add_bench(bench_dsp_b SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_dsp_b.cpp LIBS vk_dsp)

find_package(JUCE CONFIG QUIET)
if(JUCE_FOUND AND NOT TARGET vk_bench_juce_dsp)
  # JUCE's module sources build into a static library of their own, without
  # the project's warning flags; its definitions are exported to users.
  add_library(vk_bench_juce_dsp STATIC)
  target_link_libraries(vk_bench_juce_dsp PRIVATE juce::juce_dsp)
  target_compile_definitions(vk_bench_juce_dsp
    PUBLIC JUCE_USE_FLAC=0 JUCE_USE_OGGVORBIS=0 JUCE_WEB_BROWSER=0 JUCE_USE_CURL=0
           JUCE_STANDALONE_APPLICATION=1 JUCE_DISPLAY_SPLASH_SCREEN=0
    INTERFACE $<TARGET_PROPERTY:vk_bench_juce_dsp,COMPILE_DEFINITIONS>)
  set_target_properties(vk_bench_juce_dsp PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()
if(TARGET vk_bench_juce_dsp)
  target_link_libraries(bench_dsp_b PRIVATE vk_bench_juce_dsp)
  # JUCE headers as system headers: their warnings stay out of ours.
  target_include_directories(bench_dsp_b SYSTEM PRIVATE
    $<TARGET_PROPERTY:vk_bench_juce_dsp,INCLUDE_DIRECTORIES>)
  target_compile_definitions(bench_dsp_b PRIVATE VK_BENCH_JUCE=1)
endif()
