// Helpers of the stand-ins' JavaScript control.
#pragma once

#include <napi.h>

#include <optional>
#include <string>
#include <vector>

namespace sim_control {

// Throws a TypeError that tells the test how the control call is used.
inline Napi::Value usage(Napi::Env env, const char* message) {
  Napi::TypeError::New(env, message).ThrowAsJavaScriptException();
  return env.Undefined();
}

// A string argument, or nullopt for any other value.
inline std::optional<std::string> optionalString(Napi::Value value) {
  if (value.IsString()) return value.As<Napi::String>().Utf8Value();
  return std::nullopt;
}

inline Napi::Array stringArray(Napi::Env env, const std::vector<std::string>& texts) {
  Napi::Array array = Napi::Array::New(env, texts.size());
  for (uint32_t i = 0; i < texts.size(); ++i) array.Set(i, texts[i]);
  return array;
}

}  // namespace sim_control
