// Puts a table of native functions on a JavaScript object.
#pragma once

#include <napi.h>

#include <initializer_list>

using NativeFunction = Napi::Value (*)(const Napi::CallbackInfo&);

struct NamedFunction {
  const char* name;
  NativeFunction function;
};

// Sets one function per row on `target`, in row order, each made without a name of its own. A row
// whose function the host cannot make is left out with the host's error pending, and the rows
// after it are still set.
inline void setFunctions(Napi::Env env, Napi::Object target,
                         std::initializer_list<NamedFunction> rows) {
  for (const NamedFunction& row : rows) {
    Napi::Function function = Napi::Function::New(env, row.function);
    if (!function.IsEmpty()) target.Set(row.name, function);
  }
}
