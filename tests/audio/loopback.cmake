# Loopback capture tests (test names start with "Loopback"). The real-capture
# cases start a private PulseAudio server with a null sink; they skip with the
# reason when pulseaudio cannot start. PortAudio and libpulse entry points are
# counted through --wrap so "refused before any audio call" is checked.
if(TARGET vk_audio AND NOT TARGET test_loopback)
  vk_add_test(test_loopback
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/loopback_test.cpp ${CMAKE_CURRENT_LIST_DIR}/loopback_backends_test.cpp
            ${CMAKE_CURRENT_LIST_DIR}/loopback_real_test.cpp ${CMAKE_CURRENT_LIST_DIR}/loopback_support.cpp ${CMAKE_CURRENT_LIST_DIR}/library_calls.cpp
    LIBS vk_audio PkgConfig::SNDFILE)
  target_link_options(test_loopback PRIVATE
    -Wl,--wrap=Pa_Initialize -Wl,--wrap=Pa_OpenStream -Wl,--wrap=Pa_IsFormatSupported
    -Wl,--wrap=pa_context_new -Wl,--wrap=pa_context_connect -Wl,--wrap=pa_stream_connect_record)
endif()
