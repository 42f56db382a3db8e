// QBD_EXPORT marks what the package library exports: it is built with
// symbols hidden by default, so only the classes and functions marked here
// (the package's API in these headers) can be used from a program or from an
// implementation library. A class is marked as a whole, so that its vtable
// and typeinfo are one for every library (virtual calls, dynamic_cast across
// libraries), and so is each forward declaration of it. The class templates
// are marked too: the package library holds their instances for the
// package's interfaces (the extern template declarations).
#pragma once

#define QBD_EXPORT __attribute__((visibility("default")))
