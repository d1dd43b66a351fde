#pragma once
// Stand-in for PortAudio's ASIO extension header, which Debian does not ship
// and which a Windows PortAudio has only when it was built with ASIO support.
// Declares, with PortAudio's own names and types, what the Windows branches
// use. The Windows check compiles each file that tests for this header twice:
// with it (this folder on the search path) and without it.

#include <portaudio.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Flag of PaAsioStreamInfo: channelSelectors holds one channel index per channel.
#define paAsioUseChannelSelectors (0x01)

/// Passed as hostApiSpecificStreamInfo of PaStreamParameters.
typedef struct PaAsioStreamInfo {
  unsigned long size;           // sizeof(PaAsioStreamInfo)
  PaHostApiTypeId hostApiType;  // paASIO
  unsigned long version;        // 1
  unsigned long flags;
  int* channelSelectors;
} PaAsioStreamInfo;

#ifdef __cplusplus
}
#endif
