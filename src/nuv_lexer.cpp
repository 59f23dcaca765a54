// The script reader and the run loop: one statement per line, an opcode word
// and key=value operands, "#" comments, dispatched to the handlers in order.
#include "nuv/nuv_lexer.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "nuv/nuv_opcode.h"
#include "nuv/nuv_platform.h"
#include "nuv/nuv_text.h"

static bool is_space(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

void nuv_lexer_strip_comment(char* line) {
    bool quoted = false;
    for (char* p = line; *p != '\0'; p++) {
        if (*p == '"') {
            quoted = !quoted;
        } else if (*p == '#' && !quoted) {
            *p = '\0';
            return;
        }
    }
}

void nuv_lexer_trim_right(char* line) {
    size_t n = strlen(line);
    while (n > 0 && is_space(line[n - 1])) line[--n] = '\0';
}

const char* nuv_lexer_skip_space(const char* p) {
    while (*p != '\0' && is_space(*p)) p++;
    return p;
}

// Copies [start, start + n) into out when it fits with its terminator.
static int copy_run(const char* start, size_t n, char* out, size_t cap) {
    if (n >= cap) return -1;
    memcpy(out, start, n);
    out[n] = '\0';
    return 1;
}

int nuv_lexer_read_token(const char** cursor, char* out, size_t cap) {
    const char* p = nuv_lexer_skip_space(*cursor);
    *cursor = p;
    if (*p == '\0') return 0;
    const char* end = p;
    while (*end != '\0' && !is_space(*end)) end++;
    if (copy_run(p, static_cast<size_t>(end - p), out, cap) < 0) return -1;
    *cursor = end;
    return 1;
}

int nuv_lexer_read_value(const char** cursor, char* out, size_t cap) {
    const char* p = *cursor;
    if (*p == '"') {
        const char* close = strchr(p + 1, '"');
        if (close == nullptr) return -1;
        if (copy_run(p + 1, static_cast<size_t>(close - (p + 1)), out, cap) < 0) return -1;
        *cursor = close + 1;
        return 1;
    }
    const char* end = p;
    while (*end != '\0' && !is_space(*end)) end++;
    if (copy_run(p, static_cast<size_t>(end - p), out, cap) < 0) return -1;
    *cursor = end;
    return 1;
}

nuv_v1_status nuv_lexer_parse_operands(const char* text, uint32_t line, nuv_operands* ops) {
    memset(ops, 0, sizeof *ops);
    ops->line = line;
    const char* p = text;
    for (;;) {
        p = nuv_lexer_skip_space(p);
        if (*p == '\0') return NUV_V1_OK;
        if (ops->count == NUV_MAX_OPERANDS) return NUV_V1_PARSE_ERROR;
        const char* eq = strchr(p, '=');
        if (eq == nullptr) return NUV_V1_PARSE_ERROR;
        nuv_operand_pair* pair = &ops->pairs[ops->count];
        size_t key_len = static_cast<size_t>(eq - p);
        if (key_len == 0) return NUV_V1_PARSE_ERROR;
        for (const char* k = p; k < eq; k++) {
            if (is_space(*k)) return NUV_V1_PARSE_ERROR;
        }
        if (copy_run(p, key_len, pair->key, sizeof pair->key) < 0) return NUV_V1_PARSE_ERROR;
        p = eq + 1;
        if (nuv_lexer_read_value(&p, pair->value, sizeof pair->value) < 0) return NUV_V1_PARSE_ERROR;
        ops->count++;
    }
}

static nuv_v1_status unreadable(const char* path) {
    nuv_line l;
    nuv_line_begin(&l, stderr);
    nuv_line_add(&l, "nuv: run: cannot read script '");
    nuv_line_add_text(&l, path);
    nuv_line_add(&l, "' rc=%d", static_cast<int>(NUV_V1_IO_ERROR));
    nuv_line_end(&l);
    return NUV_V1_IO_ERROR;
}

nuv_v1_status nuv_lexer_run_file(nuv_context* ctx, const char* path) {
    if (ctx == nullptr || path == nullptr || path[0] == '\0') return NUV_V1_INVALID_ARGUMENT;
    FILE* f = nuv_plat_open_read(path);
    if (f == nullptr) return unreadable(path);
    nuv_v1_status status = nuv_lexer_run_stream(ctx, f);
    // A handler may answer 2 for files of its own; only the loop reads the
    // script, so the stream's error flag tells that the 2 is the script's.
    if (ferror(f)) status = unreadable(path);
    fclose(f);
    return status;
}

nuv_v1_status nuv_lexer_run_stream(nuv_context* ctx, FILE* f) {
    char line[NUV_LINE_BYTES];
    char word[NUV_WORD_BYTES];
    nuv_operands ops;
    uint32_t line_no = 0;
    nuv_v1_status status = NUV_V1_OK;
    for (;;) {
        const bool got = fgets(line, sizeof line, f) != nullptr;
        // A failed read ends the run as a failure, never as the end of the
        // script, and the piece it may have left is not run.
        if (ferror(f)) {
            status = NUV_V1_IO_ERROR;
            break;
        }
        if (!got) break;
        line_no++;   // every read counts, blank, comment and long-line pieces alike
        nuv_lexer_strip_comment(line);
        nuv_lexer_trim_right(line);
        const char* p = nuv_lexer_skip_space(line);
        if (*p == '\0') continue;

        if (nuv_lexer_read_token(&p, word, sizeof word) < 0) {
            status = NUV_V1_MALFORMED;
            fprintf(stderr, "nuv: parse error line=%u opcode word longer than %zu bytes rc=%d\n", line_no,
                    sizeof word - 1, static_cast<int>(status));
            break;
        }
        nuv_opcode op;
        if (!nuv_opcode_lookup(word, &op)) {
            // The word is the script's own text: only white space splits it,
            // so control bytes such as ESC can be in it.
            nuv_line l;
            nuv_line_begin(&l, stderr);
            nuv_line_add(&l, "nuv: parse error line=%u unknown_opcode=", line_no);
            nuv_line_add_text(&l, word);
            nuv_line_end(&l);
            status = NUV_V1_UNKNOWN_OPCODE;
            break;
        }
        status = nuv_lexer_parse_operands(p, line_no, &ops);
        if (status != NUV_V1_OK) {
            fprintf(stderr, "nuv: parse error line=%u opcode=%s operands\n", line_no, word);
            break;
        }
        status = nuv_dispatch_table[op].fn(ctx, &ops);
        if (status != NUV_V1_OK || ctx->halted) break;
    }
    if (status == NUV_V1_OK) nuv_context_release(ctx);
    return status;
}
