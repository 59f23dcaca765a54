// Printing text that comes from files or arguments inside the program's own
// lines: names read from a model file, prompts typed at serve, paths from a
// state file or the command line, profile names, script operands.
#pragma once

#include <cstdio>

// Writes text with every byte below 0x20 and the byte 0x7F as "\xNN", so
// that no input can forge an output line or drive a terminal; every other
// byte is written as it is.
inline void nuv_put_text(FILE* out, const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; p++) {
        if (*p < 0x20 || *p == 0x7f) fprintf(out, "\\x%02x", *p);
        else fputc(*p, out);
    }
}
