// Availability, in the two forms the declarations here need: the macOS version that introduced a
// symbol (the version Apple's documentation gives for it), and a method that a class makes
// unavailable. scripts/check-macos.js compiles each platform file for its add-on's deployment
// target with -Werror=unguarded-availability, so a use of anything newer than the target fails.
#pragma once

#define MACOS_AVAILABLE(version) __attribute__((availability(macos, introduced = version)))
#define NS_UNAVAILABLE __attribute__((unavailable))
