// The exported interface: plain functions with C linkage, visible by name in
// the executable's dynamic symbol table (or export table on Windows).
#pragma once

#include "nuv/nuv_core.h"

#if defined(_WIN32)
#define NUV_EXPORT __declspec(dllexport)
#else
#define NUV_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
NUV_EXPORT nuv_v1_status nuv_v1_init(void);
NUV_EXPORT const char* nuv_v1_version(void);
NUV_EXPORT const char* nuv_v1_active_variant(const char* component);
NUV_EXPORT nuv_v1_status nuv_v1_absorb_gguf(const char* path);
NUV_EXPORT nuv_v1_status nuv_v1_run_file(const char* path);
NUV_EXPORT uint32_t nuv_v1_cpu_features(void);
}
