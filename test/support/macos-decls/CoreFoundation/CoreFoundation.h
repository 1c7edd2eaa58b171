// Core Foundation, as far as the platform files use it: releasing a retained CF object.
#pragma once

#import <os/availability.h>

typedef const void* CFTypeRef;
typedef const struct __CFAllocator* CFAllocatorRef;

void CFRelease(CFTypeRef cf) MACOS_AVAILABLE(10.0);
