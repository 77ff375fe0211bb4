/* The message format shared by the engine library and the app runtime: a tree
 * of host objects, the function through which the engine posts a tree to a
 * reply port, and the table of host functions the app hands to the engine.
 * Plain C so that both sides of the C interface can include it. */
#ifndef BRIDGE_RUNTIME_HOST_OBJECT_H
#define BRIDGE_RUNTIME_HOST_OBJECT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum HostObjectKind {
  HOST_OBJECT_NULL = 0,
  HOST_OBJECT_BOOL = 1,
  HOST_OBJECT_INT32 = 2,
  HOST_OBJECT_INT64 = 3,
  HOST_OBJECT_DOUBLE = 4,
  HOST_OBJECT_STRING = 5,
  HOST_OBJECT_ARRAY = 6,
  HOST_OBJECT_TYPED_DATA = 7,
  HOST_OBJECT_EXTERNAL_TYPED_DATA = 8
} HostObjectKind;

typedef enum HostTypedDataKind {
  HOST_TYPED_BYTE_DATA = 0,
  HOST_TYPED_INT8 = 1,
  HOST_TYPED_UINT8 = 2,
  HOST_TYPED_UINT8_CLAMPED = 3,
  HOST_TYPED_INT16 = 4,
  HOST_TYPED_UINT16 = 5,
  HOST_TYPED_INT32 = 6,
  HOST_TYPED_UINT32 = 7,
  HOST_TYPED_INT64 = 8,
  HOST_TYPED_UINT64 = 9,
  HOST_TYPED_FLOAT32 = 10,
  HOST_TYPED_FLOAT64 = 11
} HostTypedDataKind;

/* Releases an external buffer; the first parameter is not read. */
typedef void (*HostReleaseFn)(void* unused, void* peer);

typedef struct HostObject {
  HostObjectKind kind;
  union {
    bool as_bool;
    int32_t as_int32;
    int64_t as_int64;
    double as_double;
    char* as_string; /* NUL-terminated UTF-8 */
    struct {
      intptr_t length;
      struct HostObject** values;
    } as_array;
    struct {
      HostTypedDataKind type;
      intptr_t length; /* in elements */
      const uint8_t* values;
    } as_typed_data;
    struct {
      HostTypedDataKind type;
      intptr_t length; /* in elements */
      uint8_t* data;
      void* peer;
      HostReleaseFn callback;
    } as_external_typed_data;
  } value;
} HostObject;

/* A reply port's native identifier. */
typedef int64_t HostPort;

/* Posts `message` to `port`. On acceptance the receiver takes over the
 * external buffers of the tree (the tree itself stays the caller's); on
 * refusal nothing is taken and the caller releases the buffers. */
typedef bool (*HostPostObjectFn)(HostPort port, HostObject* message);

/* The host runtime's table of native functions, looked up by name. */
typedef void (*HostApiFunction)(void);
typedef struct HostApiEntry {
  const char* name; /* NULL ends the table */
  HostApiFunction function;
} HostApiEntry;
typedef struct HostApiTable {
  int32_t major;
  int32_t minor;
  const HostApiEntry* functions;
} HostApiTable;

#define HOST_API_MAJOR_VERSION 2

#ifdef __cplusplus
}
#endif

#endif
