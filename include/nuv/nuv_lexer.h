// The script reader and the run loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "nuv/nuv_context.h"

inline constexpr size_t NUV_LINE_BYTES = 2048;
inline constexpr size_t NUV_WORD_BYTES = 64;

nuv_v1_status nuv_lexer_run_file(nuv_context* ctx, const char* path);
// The loop itself, over an open script stream that the caller closes.
nuv_v1_status nuv_lexer_run_stream(nuv_context* ctx, FILE* script);

void nuv_lexer_strip_comment(char* line);
void nuv_lexer_trim_right(char* line);
const char* nuv_lexer_skip_space(const char* p);
// 1 for a word, 0 when only white space remains, -1 when it does not fit.
int nuv_lexer_read_token(const char** cursor, char* out, size_t cap);
// 1 for a value (the empty one included), -1 when it does not fit or a quote is open.
int nuv_lexer_read_value(const char** cursor, char* out, size_t cap);
nuv_v1_status nuv_lexer_parse_operands(const char* text, uint32_t line, nuv_operands* ops);
