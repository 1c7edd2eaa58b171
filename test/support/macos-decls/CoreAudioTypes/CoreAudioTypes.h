// CoreAudioTypes, as far as the platform files use it: the audio buffer list.
#pragma once

#include <stdint.h>

typedef uint32_t UInt32;

#pragma clang assume_nonnull begin

struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* _Nullable mData;
};
typedef struct AudioBuffer AudioBuffer;

// A variable-length structure: mBuffers has room for mNumberBuffers entries.
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};
typedef struct AudioBufferList AudioBufferList;

#pragma clang assume_nonnull end
