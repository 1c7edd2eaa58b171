// The system log on macOS: one NSLog line per call.

#import <Foundation/Foundation.h>

#include <string>

#include "common/system_log.h"

// The handles' strong references and every release here rest on ARC.
#if !__has_feature(objc_arc)
#error "built with Objective-C ARC only (CLANG_ENABLE_OBJC_ARC)"
#endif

// Writes the add-on's line as it is, whatever the thread. NSLog adds only its own prefix of time
// and process.
void system_log::writeLine(const std::string& line) {
  @autoreleasepool {
    NSLog(@"%@", [NSString stringWithUTF8String:line.c_str()]);
  }
}
