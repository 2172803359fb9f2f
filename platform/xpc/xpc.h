// The XPC dictionary subset the network worker and its vmnet stand-in use:
// reference-counted dictionaries of string keys to booleans, u64 and data.
#pragma once

#include <cstddef>
#include <cstdint>

struct xpc_object_s;
using xpc_object_t = xpc_object_s*;

/// Creates a dictionary holding count copies of values under keys (count 0: empty); reference count 1.
xpc_object_t xpc_dictionary_create(const char* const* keys, const xpc_object_t* values, size_t count);
xpc_object_t xpc_retain(xpc_object_t object);
void xpc_release(xpc_object_t object);

void xpc_dictionary_set_bool(xpc_object_t dictionary, const char* key, bool value);
void xpc_dictionary_set_uint64(xpc_object_t dictionary, const char* key, std::uint64_t value);
void xpc_dictionary_set_data(xpc_object_t dictionary, const char* key, const void* bytes, size_t length);

/// A missing key or a value of another type reads as false, 0 or null.
bool xpc_dictionary_get_bool(xpc_object_t dictionary, const char* key);
std::uint64_t xpc_dictionary_get_uint64(xpc_object_t dictionary, const char* key);
const void* xpc_dictionary_get_data(xpc_object_t dictionary, const char* key, size_t* length);
size_t xpc_dictionary_get_count(xpc_object_t dictionary);

/// Calls visit for every entry whose value is data, in key order; stops when it returns false.
bool xpc_dictionary_apply_data(xpc_object_t dictionary,
                               bool (*visit)(void* context, const char* key, const void* bytes,
                                             size_t length),
                               void* context);
