// A test build that exposes the pure units of the Linux capture service to the table tests: the
// mixer and the sample formats of recordings (test/linux-mixer.test.js) and the desktop-entry texts
// (test/linux-desktop-entry.test.js). Runs on the JavaScript thread only.
#include <napi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "auricap/linux/desktop_entry_text.h"
#include "auricap/linux/mixer.h"
#include "auricap/linux/sample_format.h"

namespace {

using mixer::Clock;

Clock::time_point at(const Napi::Object& step) {
  double ms = step.Has("at") ? step.Get("at").As<Napi::Number>().DoubleValue() : 0;
  return Clock::time_point() + std::chrono::microseconds(static_cast<int64_t>(ms * 1000));
}

double msOf(Clock::time_point when) {
  return std::chrono::duration<double, std::milli>(when - Clock::time_point()).count();
}

uint64_t id(const Napi::Object& step, const char* key) {
  return static_cast<uint64_t>(step.Get(key).As<Napi::Number>().Int64Value());
}

// mix({ settings, steps, typed }): runs the steps against one mixer. A step is { at (ms), and one
// of add: id | append: id, frames: [[left, right], ...] or an interleaved Float32Array | hole: id,
// count | end: id | run: true | finish: true }. Answers { chunks: [{ at, samples }], rechecks: [ms
// or null, one per run] }; with `typed`, each chunk's samples are a Float32Array.
Napi::Value Mix(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  Napi::Object script = info[0].As<Napi::Object>();
  mixer::Settings settings;
  if (script.Has("settings")) {
    Napi::Object given = script.Get("settings").As<Napi::Object>();
    if (given.Has("chunkFrames"))
      settings.chunkFrames = given.Get("chunkFrames").As<Napi::Number>().Uint32Value();
    if (given.Has("rate")) settings.rate = given.Get("rate").As<Napi::Number>().Uint32Value();
    if (given.Has("maxLagFrames"))
      settings.maxLagFrames = given.Get("maxLagFrames").As<Napi::Number>().Uint32Value();
    if (given.Has("idleAfterMs")) {
      settings.idleAfter =
          std::chrono::milliseconds(given.Get("idleAfterMs").As<Napi::Number>().Int64Value());
    }
  }
  mixer::Mixer mix(settings);
  Napi::Array chunks = Napi::Array::New(env);
  Napi::Array rechecks = Napi::Array::New(env);
  Clock::time_point now;
  bool typed = script.Has("typed") && script.Get("typed").ToBoolean().Value();
  auto deliver = [&](std::vector<float>&& chunk) {
    Napi::Object entry = Napi::Object::New(env);
    if (typed) {
      Napi::Float32Array samples = Napi::Float32Array::New(env, chunk.size());
      std::copy(chunk.begin(), chunk.end(), samples.Data());
      entry.Set("samples", samples);
    } else {
      Napi::Array samples = Napi::Array::New(env, chunk.size());
      for (uint32_t i = 0; i < chunk.size(); ++i) samples.Set(i, Napi::Number::New(env, chunk[i]));
      entry.Set("samples", samples);
    }
    entry.Set("at", Napi::Number::New(env, msOf(now)));
    chunks.Set(chunks.Length(), entry);
  };
  Napi::Array steps = script.Get("steps").As<Napi::Array>();
  for (uint32_t i = 0; i < steps.Length(); ++i) {
    Napi::Object step = steps.Get(i).As<Napi::Object>();
    now = at(step);
    if (step.Has("add")) {
      mix.add(id(step, "add"), now);
    } else if (step.Has("append")) {
      Napi::Value given = step.Get("frames");
      std::vector<float> interleaved;
      if (given.IsTypedArray()) {
        Napi::Float32Array samples = given.As<Napi::Float32Array>();
        interleaved.assign(samples.Data(), samples.Data() + samples.ElementLength());
      } else {
        Napi::Array frames = given.As<Napi::Array>();
        for (uint32_t f = 0; f < frames.Length(); ++f) {
          Napi::Array frame = frames.Get(f).As<Napi::Array>();
          interleaved.push_back(frame.Get(0u).As<Napi::Number>().FloatValue());
          interleaved.push_back(frame.Get(1u).As<Napi::Number>().FloatValue());
        }
      }
      mix.append(id(step, "append"), interleaved.data(), interleaved.size() / 2, now);
    } else if (step.Has("hole")) {
      mix.append(id(step, "hole"), nullptr, step.Get("count").As<Napi::Number>().Uint32Value(),
                 now);
    } else if (step.Has("end")) {
      mix.end(id(step, "end"));
    } else if (step.Has("run")) {
      std::optional<Clock::time_point> due = mix.run(now, deliver);
      rechecks.Set(rechecks.Length(), due ? Napi::Number::New(env, msOf(*due)) : env.Null());
    } else if (step.Has("finish")) {
      mix.finish(deliver);
    }
  }
  Napi::Object result = Napi::Object::New(env);
  result.Set("chunks", chunks);
  result.Set("rechecks", rechecks);
  return result;
}

Napi::Value entryValue(Napi::Env env, const std::optional<desktop_entry::Entry>& entry) {
  if (!entry) return env.Null();
  Napi::Object object = Napi::Object::New(env);
  object.Set("categories", entry->categories);
  object.Set("exec", entry->exec);
  object.Set("tryExec", entry->tryExec);
  object.Set("hidden", entry->hidden);
  return object;
}

Napi::Value optionalText(Napi::Env env, const std::optional<std::string>& text) {
  return text ? Napi::String::New(env, *text) : env.Null();
}

std::string bytesOf(const Napi::Value& value) {
  if (value.IsBuffer()) {
    auto buffer = value.As<Napi::Buffer<char>>();
    return std::string(buffer.Data(), buffer.Length());
  }
  return value.As<Napi::String>().Utf8Value();
}

// parseEntry(text): the entry's keys, or null.
Napi::Value ParseEntry(const Napi::CallbackInfo& info) {
  return entryValue(info.Env(), desktop_entry::parseEntry(bytesOf(info[0])));
}

// firstCategory(text): the first category of the entry in `text`, or null.
Napi::Value FirstCategory(const Napi::CallbackInfo& info) {
  std::optional<desktop_entry::Entry> entry = desktop_entry::parseEntry(bytesOf(info[0]));
  return optionalText(info.Env(), entry ? desktop_entry::firstCategoryOf(*entry) : std::nullopt);
}

// execProgram(exec): the program of an Exec value.
Napi::Value ExecProgram(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), desktop_entry::execProgram(bytesOf(info[0])));
}

// launchedDesktopFile(environment, pid): the desktop file recorded there, or null.
Napi::Value LaunchedDesktopFile(const Napi::CallbackInfo& info) {
  return optionalText(info.Env(), desktop_entry::launchedDesktopFile(
                                      bytesOf(info[0]), info[1].As<Napi::Number>().Int32Value()));
}

// toFloat(format, bytes, rate = 48000, channels = 2): the samples of `bytes` (a Buffer) in that
// format ("s16le", "s16be", "s32le", "s32be", "float32le", "float32be"; any other name stands for
// one that cannot be converted), as a Float32Array; null where the recording would be left out.
Napi::Value ToFloat(const Napi::CallbackInfo& info) {
  using sample_format::Format;
  static const std::map<std::string, Format> kFormats = {
      {"s16le", Format::kS16LE},         {"s16be", Format::kS16BE},
      {"s32le", Format::kS32LE},         {"s32be", Format::kS32BE},
      {"float32le", Format::kFloat32LE}, {"float32be", Format::kFloat32BE},
  };
  Napi::Env env = info.Env();
  auto found = kFormats.find(info[0].As<Napi::String>().Utf8Value());
  Format format = found == kFormats.end() ? Format::kOther : found->second;
  uint32_t rate = info.Length() > 2 ? info[2].As<Napi::Number>().Uint32Value() : 48000;
  uint32_t channels = info.Length() > 3 ? info[3].As<Napi::Number>().Uint32Value() : 2;
  if (!sample_format::readable(format, rate, channels, 48000)) return env.Null();
  auto bytes = info[1].As<Napi::Buffer<uint8_t>>();
  size_t count = bytes.Length() / sample_format::bytesOf(format);
  Napi::Float32Array out = Napi::Float32Array::New(env, count);
  sample_format::toFloat(format, bytes.Data(), count, out.Data());
  return out;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("toFloat", Napi::Function::New(env, ToFloat));
  exports.Set("mix", Napi::Function::New(env, Mix));
  exports.Set("parseEntry", Napi::Function::New(env, ParseEntry));
  exports.Set("firstCategory", Napi::Function::New(env, FirstCategory));
  exports.Set("execProgram", Napi::Function::New(env, ExecProgram));
  exports.Set("launchedDesktopFile", Napi::Function::New(env, LaunchedDesktopFile));
  return exports;
}

}  // namespace

NODE_API_MODULE(linux_units, Init)
