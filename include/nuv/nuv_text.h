// Printing text that comes from files or arguments inside the program's own
// lines: names read from a model file, prompts typed at serve, paths from a
// state file or the command line, profile names, script operands; and the
// standard-error lines, each formed whole and written with one call, so that
// the lines of commands that share a file never mix mid-line.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "nuv/nuv_core.h"

// Every byte below 0x20 and the byte 0x7F is shown as "\xNN", so that no
// input can forge an output line or drive a terminal; every other byte is
// shown as it is.
inline bool nuv_text_escaped(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Writes text with its bytes shown as above.
inline void nuv_put_text(FILE* out, const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++) {
        if (nuv_text_escaped(*p)) fprintf(out, "\\x%02x", *p);
        else fputc(*p, out);
    }
}

// text between single quotes, its bytes shown as above, in out, cut to fit
// size (4 bytes for each byte of text, 3 more, hold all of it).
inline void nuv_text_quote(const char* text, char* out, size_t size) {
    static const char hex[] = "0123456789abcdef";
    if (size < 3) {
        if (size != 0) out[0] = '\0';
        return;
    }
    size_t used = 0;
    out[used++] = '\'';
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++) {
        const size_t need = nuv_text_escaped(*p) ? 4 : 1;
        if (used + need + 2 > size) break;
        if (need == 4) {
            out[used++] = '\\';
            out[used++] = 'x';
            out[used++] = hex[*p >> 4];
            out[used++] = hex[*p & 15];
        } else {
            out[used++] = static_cast<char>(*p);
        }
    }
    out[used++] = '\'';
    out[used] = '\0';
}

// Room for the longest line the program says: three names of files with
// every byte escaped, and the words around them.
inline constexpr size_t NUV_OUT_LINE_BYTES = 3 * 4 * NUV_PATH_BYTES + 1024;

// A line formed in memory and written with one fwrite, which on an
// unbuffered stream such as standard error is one write. A line longer than
// the room is never cut: what fills the room goes out first, in order.
struct nuv_line {
    FILE* out;
    size_t used;
    char text[NUV_OUT_LINE_BYTES];
};

inline void nuv_line_begin(nuv_line* l, FILE* out) {
    l->out = out;
    l->used = 0;
}

inline void nuv_line_flush(nuv_line* l) {
    if (l->used != 0) fwrite(l->text, 1, l->used, l->out);
    l->used = 0;
}

// Appends printf-formatted text, shown as it is.
#ifdef __MINGW_PRINTF_FORMAT
__attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)))
#else
__attribute__((format(printf, 2, 3)))
#endif
inline void nuv_line_add(nuv_line* l, const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const size_t room = sizeof l->text - l->used;
    const int n = vsnprintf(l->text + l->used, room, format, args);
    if (n >= 0 && static_cast<size_t>(n) < room) {
        l->used += static_cast<size_t>(n);
    } else if (n >= 0) {
        // What does not fit after the line so far starts the room afresh,
        // or goes straight out when it does not fit at all.
        nuv_line_flush(l);
        if (static_cast<size_t>(n) < sizeof l->text)
            l->used = static_cast<size_t>(vsnprintf(l->text, sizeof l->text, format, again));
        else
            vfprintf(l->out, format, again);
    }
    va_end(again);
    va_end(args);
}

// Appends outside text, escaped as nuv_put_text shows it.
inline void nuv_line_add_text(nuv_line* l, const char* text) {
    static const char hex[] = "0123456789abcdef";
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++) {
        if (sizeof l->text - l->used < 4) nuv_line_flush(l);
        if (nuv_text_escaped(*p)) {
            l->text[l->used++] = '\\';
            l->text[l->used++] = 'x';
            l->text[l->used++] = hex[*p >> 4];
            l->text[l->used++] = hex[*p & 15];
        } else {
            l->text[l->used++] = static_cast<char>(*p);
        }
    }
}

// Ends the line with its newline and writes it.
inline void nuv_line_end(nuv_line* l) {
    if (l->used == sizeof l->text) nuv_line_flush(l);
    l->text[l->used++] = '\n';
    nuv_line_flush(l);
}
