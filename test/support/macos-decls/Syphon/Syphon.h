// Syphon, as far as the platform files use it: the process-wide server directory with the keys of
// its server descriptions, and the Metal client with the frame queries of every Syphon client.
#pragma once

#import <Foundation/Foundation.h>
#import <Metal/Metal.h>

#pragma clang assume_nonnull begin

// Keys of a server description dictionary; each value is a string.
extern NSString* const SyphonServerDescriptionUUIDKey;
extern NSString* const SyphonServerDescriptionNameKey;
extern NSString* const SyphonServerDescriptionAppNameKey;

@interface SyphonServerDirectory : NSObject
// The one directory of the process, made on the first request.
+ (SyphonServerDirectory*)sharedDirectory;
// The descriptions (dictionaries) of the servers the directory knows.
@property(readonly) NSArray* servers;
@end

@interface SyphonClientBase : NSObject
@property(readonly) BOOL isValid;
@property(readonly) BOOL hasNewFrame;
- (void)stop;
@end

@interface SyphonMetalClient : SyphonClientBase
- (id)initWithServerDescription:(NSDictionary*)description
                         device:(id<MTLDevice>)device
                        options:(nullable NSDictionary*)options
                newFrameHandler:(nullable void (^)(SyphonMetalClient* client))handler;
// The newest frame as a texture that the caller owns, or nil.
- (nullable id<MTLTexture>)newFrameImage;
@end

#pragma clang assume_nonnull end
