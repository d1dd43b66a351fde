#pragma once
// Stand-in for PortAudio's WASAPI extension header, which Debian's PortAudio
// (built for Linux) does not ship. Declares, with PortAudio's own names and
// types, what the Windows branches use; the Windows check compiles against it.
// Extend it from PortAudio's API reference when the code needs more.

#include <portaudio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned long PaWinWaveFormatChannelMask;

typedef enum PaWasapiFlags {
  paWinWasapiExclusive = (1 << 0),
} PaWasapiFlags;

typedef void (*PaWasapiHostProcessorCallback)(void* inputBuffer, long inputFrames, void* outputBuffer,
                                              long outputFrames, void* userData);

typedef enum PaWasapiThreadPriority { eThreadPriorityNone = 0 } PaWasapiThreadPriority;
typedef enum PaWasapiStreamCategory { eAudioCategoryOther = 0 } PaWasapiStreamCategory;
typedef enum PaWasapiStreamOption { eStreamOptionNone = 0 } PaWasapiStreamOption;

/// Passed as hostApiSpecificStreamInfo of PaStreamParameters.
typedef struct PaWasapiStreamInfo {
  unsigned long size;           // sizeof(PaWasapiStreamInfo)
  PaHostApiTypeId hostApiType;  // paWASAPI
  unsigned long version;        // 1
  unsigned long flags;          // PaWasapiFlags
  PaWinWaveFormatChannelMask channelMask;
  PaWasapiHostProcessorCallback hostProcessorOutput;
  PaWasapiHostProcessorCallback hostProcessorInput;
  PaWasapiThreadPriority threadPriority;
  PaWasapiStreamCategory streamCategory;
  PaWasapiStreamOption streamOption;
} PaWasapiStreamInfo;

#ifdef __cplusplus
}
#endif
