// How the definitions' names become C++ names, namespaces and include
// paths: package vendor.x.y@1.2 is namespace vendor::x::y::V1_2 and include
// folder vendor/x/y/1.2/; interface IFoo has the proxy BpHwFoo, the stub
// BnHwFoo, the passthrough wrapper BsFoo and the method table FooMethods.h.
#pragma once

#include <string>

#include "Definition.h"

namespace qbd::gen {

// The namespace of the generic binding code the generated code builds on
// (the package library's own).
inline constexpr char kBinding[] = "::vendor::ovanu::hardware::quenbright_display::V1_0";
// The namespace of the runtime's generic binding core (hwrt/binding/: method
// table rows, the client and server sides of a method, received values), on
// which both the package's binding code and the runtime's own interfaces
// build.
inline constexpr char kCore[] = "::android::hardware::binding";
// The package binding's public headers' folder, for the includes of the generated headers.
inline constexpr char kBindingInclude[] = "vendor/ovanu/hardware/quenbright_display/1.0";

std::string namespaceOf(const PackageName& package);      // vendor::x::y::V1_2
std::string includeDirOf(const PackageName& package);     // vendor/x/y/1.2
std::string stemOf(const Interface& interface);           // IFoo -> Foo
std::string upperFirst(const std::string& name);
std::string lowerFirst(const std::string& name);

// C++ spellings of a type as seen from code in package `from`'s namespace.
std::string qualifiedName(const PackageName& package, const std::string& name, const PackageName& from);
std::string interfaceName(const Interface& interface, const PackageName& from);
std::string cppType(const Type& type, const PackageName& from);
// A parameter: scalars by value, everything else by const reference.
std::string paramType(const Type& type, const PackageName& from);

// A method that returns its one scalar result as the value of its Return;
// the others deliver their results through <name>_cb.
bool returnsValue(const Method& method);
bool hasResultCallback(const Method& method);
// Return<...> of the method.
std::string returnType(const Method& method, const PackageName& from);
// "int32_t type, const hidl_vec<int32_t>& values[, name_cb _hidl_cb]"
std::string parameterList(const Method& method, const PackageName& from, bool withCallback = true);
// "type, values[, _hidl_cb]"
std::string argumentList(const Method& method, bool withCallback = true);

// The method table's names: row type IrisConfigureSet, facts kIrisConfigureSetInfo.
std::string rowName(const Method& method);
// The fully qualified row type of a method of interface `owner`.
std::string rowOf(const Interface& owner, const Method& method);
// namespace of the package's own internals: <package namespace>::internal
std::string internalNamespaceOf(const PackageName& package);

// The interface that defines method (itself or an ancestor).
const Interface& ownerOf(const Interface& interface, const Method& method);

}  // namespace qbd::gen
