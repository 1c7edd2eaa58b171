// CoreMedia, as far as the platform files use it: times, sample buffers, the audio buffer list of a
// sample buffer and the stream description of its format.
#pragma once

#include <stddef.h>
#include <stdint.h>

#import <CoreAudioTypes/CoreAudioTypes.h>
#import <CoreFoundation/CoreFoundation.h>
#import <os/availability.h>

typedef int32_t OSStatus;

typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef uint32_t CMTimeFlags;
typedef int64_t CMTimeEpoch;

typedef struct {
  CMTimeValue value;
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
} CMTime;

typedef struct opaqueCMSampleBuffer* CMSampleBufferRef;
typedef struct OpaqueCMBlockBuffer* CMBlockBufferRef;
typedef const struct opaqueCMFormatDescription* CMFormatDescriptionRef;
typedef CMFormatDescriptionRef CMAudioFormatDescriptionRef;

// Flags of CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer.
enum {
  kCMSampleBufferFlag_AudioBufferList_Assure16ByteAlignment MACOS_AVAILABLE(10.7) = (1L << 0),
};

#pragma clang assume_nonnull begin

CMTime CMTimeMake(int64_t value, int32_t timescale) MACOS_AVAILABLE(10.7);

OSStatus CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer(
    CMSampleBufferRef sbuf, size_t* _Nullable bufferListSizeNeededOut,
    AudioBufferList* _Nullable bufferListOut, size_t bufferListSize,
    CFAllocatorRef _Nullable blockBufferStructureAllocator,
    CFAllocatorRef _Nullable blockBufferBlockAllocator, uint32_t flags,
    CMBlockBufferRef _Nullable* _Nullable blockBufferOut) MACOS_AVAILABLE(10.7);

// The sample buffer's format description, not retained; NULL when it has none.
CMFormatDescriptionRef _Nullable CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf)
    MACOS_AVAILABLE(10.7);

// The stream description inside an audio format description; NULL for any other kind.
const AudioStreamBasicDescription* _Nullable CMAudioFormatDescriptionGetStreamBasicDescription(
    CMAudioFormatDescriptionRef desc) MACOS_AVAILABLE(10.7);

#pragma clang assume_nonnull end
