// CoreAudioTypes, as far as the platform files use it: the audio buffer list, and the stream
// description of a linear PCM format with its flags.
#pragma once

#include <stdint.h>

#import <os/availability.h>

typedef uint32_t UInt32;
typedef double Float64;
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

#pragma clang assume_nonnull begin

struct MACOS_AVAILABLE(10.0) AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* _Nullable mData;
};
typedef struct AudioBuffer AudioBuffer;

// A variable-length structure: mBuffers has room for mNumberBuffers entries.
struct MACOS_AVAILABLE(10.0) AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};
typedef struct AudioBufferList AudioBufferList;

struct MACOS_AVAILABLE(10.0) AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
typedef struct AudioStreamBasicDescription AudioStreamBasicDescription;

enum {
  kAudioFormatLinearPCM MACOS_AVAILABLE(10.0) = 0x6C70636D,  // 'lpcm'
};

enum {
  kAudioFormatFlagIsFloat MACOS_AVAILABLE(10.0) = (1U << 0),
  kAudioFormatFlagIsBigEndian MACOS_AVAILABLE(10.0) = (1U << 1),
  kAudioFormatFlagIsSignedInteger MACOS_AVAILABLE(10.0) = (1U << 2),
  kAudioFormatFlagIsPacked MACOS_AVAILABLE(10.0) = (1U << 3),
  kAudioFormatFlagIsNonInterleaved MACOS_AVAILABLE(10.0) = (1U << 5),
};

#pragma clang assume_nonnull end
