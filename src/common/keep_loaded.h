// Keeps the add-on's shared library loaded for the rest of the process.
//
// The host unloads an add-on when the last environment that loaded it goes away (a worker that
// ends, say). A thread that the add-on started, or a platform queue that holds its callbacks, would
// then run code that is no longer mapped. Whoever starts such a thread calls keepLoaded() first.
#pragma once

namespace keep_loaded {

// Takes a reference to this library that is never given back, and marks it as never to be
// unloaded. Any thread; only the first call does anything. False when the library could not be
// found or opened again, which leaves it as the host loaded it.
bool keepLoaded();

}  // namespace keep_loaded
