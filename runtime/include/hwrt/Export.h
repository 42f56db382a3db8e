// HWRT_EXPORT marks what libhwrt exports: the runtime is built with symbols
// hidden by default, so only the classes, functions and data marked here
// (the API its headers declare) can be used from another library or
// program. A class is marked as a whole, so that its vtable and typeinfo are
// one for every library (virtual calls, dynamic_cast across libraries).
// Templates defined in the headers need no mark.
#pragma once

#define HWRT_EXPORT __attribute__((visibility("default")))
