// Syphon, as far as the platform files use it: the process-wide server directory with the keys of
// its server descriptions and its retirement notification, and the Metal client with the frame
// queries of every Syphon client. Syphon marks nothing with an availability of its own: the
// framework as built sets the lowest macOS it runs on.
#pragma once

#import <Foundation/Foundation.h>
#import <Metal/Metal.h>

#pragma clang assume_nonnull begin

// Keys of a server description dictionary. A description need not carry every key; a value that
// is present is a string.
extern NSString* const SyphonServerDescriptionUUIDKey;
extern NSString* const SyphonServerDescriptionNameKey;
extern NSString* const SyphonServerDescriptionAppNameKey;

// Posted on the default notification center by the directory, on the main thread, when it learns
// that a server has gone; the notification's user info is the server's description.
extern NSString* const SyphonServerRetireNotification;

@interface SyphonServerDirectory : NSObject
// The one directory of the process. The framework makes it when it is loaded; it learns of
// servers through distributed notifications, delivered on the main thread's run loop.
+ (SyphonServerDirectory*)sharedDirectory;
// The descriptions of the servers the directory knows: dictionaries whose keys may be absent.
@property(readonly) NSArray<NSDictionary<NSString*, id<NSCoding>>*>* servers;
@end

@interface SyphonClientBase : NSObject
@property(readonly) BOOL isValid;
@property(readonly) BOOL hasNewFrame;
- (void)stop;
@end

@interface SyphonMetalClient : SyphonClientBase
- (id)initWithServerDescription:(NSDictionary<NSString*, id>*)description
                         device:(id<MTLDevice>)device
                        options:(nullable NSDictionary<NSString*, id>*)options
                newFrameHandler:(nullable void (^)(SyphonMetalClient* client))handler;
// The client's current texture of the server's newest frame, or nil; taking it clears hasNewFrame
// until the server publishes again. The client keeps that texture too and the server may draw its
// next frame into the same surface; the caller holds one more reference, released when it lets go.
- (nullable id<MTLTexture>)newFrameImage;
@end

#pragma clang assume_nonnull end
