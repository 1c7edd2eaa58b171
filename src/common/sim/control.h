// Helpers of the stand-ins' JavaScript control.
#pragma once

#include <napi.h>

#include <cstdint>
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

// Reads what a control call was given. Once the calling environment is terminating (a worker
// that is being terminated), every Node-API call that may run JavaScript (a property read, a
// coercion) fails and leaves an empty value, and node-addon-api ends the process on any call made
// with an empty value. Every read here therefore checks what it was given and what it got: one
// that fails answers a neutral value (undefined, 0, false, "") and marks the reader failed, and the
// control call then returns without acting (failed()).
class Reader {
 public:
  bool failed() const { return failed_; }

  // object[key] / object[index]; undefined for a value that is not an object.
  Napi::Value get(Napi::Value object, const char* key) {
    if (!usable(object)) return Napi::Value();
    if (!object.IsObject()) return object.Env().Undefined();
    return checked(object.As<Napi::Object>().Get(key));
  }
  Napi::Value get(Napi::Value object, uint32_t index) {
    if (!usable(object)) return Napi::Value();
    if (!object.IsObject()) return object.Env().Undefined();
    return checked(object.As<Napi::Object>().Get(index));
  }
  uint32_t length(Napi::Value array) {
    if (!usable(array) || !array.IsArray()) return 0;
    return array.As<Napi::Array>().Length();
  }

  // Coercions, as ToNumber() / ToBoolean() / ToString() and the Number's conversions do them.
  int32_t int32(Napi::Value value) { return number(value, &Napi::Number::Int32Value, 0); }
  uint32_t uint32(Napi::Value value) { return number(value, &Napi::Number::Uint32Value, 0u); }
  int64_t int64(Napi::Value value) { return number(value, &Napi::Number::Int64Value, int64_t{0}); }
  double real(Napi::Value value) { return number(value, &Napi::Number::DoubleValue, 0.0); }
  bool boolean(Napi::Value value) {
    if (!usable(value)) return false;
    Napi::Boolean coerced = value.ToBoolean();
    return usable(coerced) && coerced.Value();
  }
  std::string string(Napi::Value value) {
    if (!usable(value)) return std::string();
    Napi::String coerced = value.ToString();
    return usable(coerced) ? coerced.Utf8Value() : std::string();
  }
  // A string, or nullopt for any other value.
  std::optional<std::string> optionalString(Napi::Value value) {
    return usable(value) ? sim_control::optionalString(value) : std::nullopt;
  }

 private:
  bool usable(const Napi::Value& value) {
    if (failed_ || value.IsEmpty()) failed_ = true;
    return !failed_;
  }
  Napi::Value checked(Napi::Value value) { return usable(value) ? value : Napi::Value(); }
  template <typename T>
  T number(Napi::Value value, T (Napi::Number::*convert)() const, T none) {
    if (!usable(value)) return none;
    Napi::Number coerced = value.ToNumber();
    return usable(coerced) ? (coerced.*convert)() : none;
  }

  bool failed_ = false;
};

}  // namespace sim_control
