# Pitch correction: detection per hop, the whole autotune per block, and
# aubio's YIN on the same window for comparison (Debian: libaubio-dev; the
# comparison is left out when aubio is not installed). aubio is linked into
# the benchmark only, never into vk_pitch.
if(TARGET vk_pitch)
  vk_add_bench(bench_pitch SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_pitch.cpp LIBS vk_pitch)
  pkg_check_modules(AUBIO QUIET IMPORTED_TARGET aubio)
  if(AUBIO_FOUND)
    target_link_libraries(bench_pitch PRIVATE PkgConfig::AUBIO)
    target_compile_definitions(bench_pitch PRIVATE VK_BENCH_AUBIO=1)
  endif()
endif()
