// The command line: usage, option readers and the dispatch of commands.
#pragma once

#include <cstdint>

int nuv_main(int argc, char** argv);
void nuv_usage(void);
const char* nuv_arg_value(int argc, char** argv, const char* name, const char* fallback);
uint32_t nuv_arg_u32(int argc, char** argv, const char* name, uint32_t fallback);
uint64_t nuv_arg_u64(int argc, char** argv, const char* name, uint64_t fallback);
