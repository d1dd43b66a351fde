# Tone and dynamics units, one 128-frame block each; JUCE's Compressor and
# NoiseGate alongside when JUCE is installed (Debian: juce-modules-source).
vk_add_bench(bench_dsp_a SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_dsp_a.cpp LIBS vk_dsp)

# JUCE's package config refuses to be loaded twice in one directory, and other
# bench lists may load it too: attach JUCE once this directory is complete,
# reusing the module library when another list already built it.
function(vk_dsp_a_attach_juce)
  if(NOT TARGET vk_bench_juce_dsp)
    if(NOT TARGET juce::juce_dsp)
      find_package(JUCE CONFIG QUIET)
    endif()
    if(NOT TARGET juce::juce_dsp)
      return()
    endif()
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
  target_link_libraries(bench_dsp_a PRIVATE vk_bench_juce_dsp)
  # JUCE headers as system headers: their warnings stay out of ours.
  target_include_directories(bench_dsp_a SYSTEM PRIVATE $<TARGET_PROPERTY:vk_bench_juce_dsp,INCLUDE_DIRECTORIES>)
  target_compile_definitions(bench_dsp_a PRIVATE VK_BENCH_JUCE=1)
endfunction()
cmake_language(DEFER CALL vk_dsp_a_attach_juce)
