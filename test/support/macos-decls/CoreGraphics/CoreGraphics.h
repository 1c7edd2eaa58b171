// CoreGraphics, as far as the platform files use it: the screen-capture access checks.
#pragma once

#import <os/availability.h>

// Whether the process holds screen-capture access, without prompting.
bool CGPreflightScreenCaptureAccess(void) MACOS_AVAILABLE(10.15);
// Asks for screen-capture access where the system decides to; whether it is held.
bool CGRequestScreenCaptureAccess(void) MACOS_AVAILABLE(10.15);
