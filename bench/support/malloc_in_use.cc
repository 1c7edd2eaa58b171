// A measuring aid of bench/daemon-memory.js, built with the test builds on Linux: the bytes that
// glibc's malloc has handed out and not had back (its arenas' allocated chunks and its mmapped
// blocks), which the process's RSS hides among the free memory the allocator keeps. Runs on the
// calling JavaScript thread.

#include <malloc.h>
#include <napi.h>

namespace {

Napi::Value inUse(const Napi::CallbackInfo& info) {
  struct mallinfo2 now = mallinfo2();
  return Napi::Number::New(info.Env(), static_cast<double>(now.uordblks + now.hblkhd));
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  exports.Set("inUse", Napi::Function::New(env, inUse, "inUse"));
  return exports;
}

}  // namespace

NODE_API_MODULE(malloc_in_use, init)
