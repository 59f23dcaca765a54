// Escaped text and the line builder: every byte kept and in order, whatever
// a line's length against the builder's room, and a line that fits written
// with one call.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nuv/nuv_text.h"

namespace {

// An unbuffered stream that records each write the library makes to it.
struct recorded {
    std::string bytes;
    std::vector<size_t> writes;
};

ssize_t record_write(void* cookie, const char* data, size_t size) {
    recorded* r = static_cast<recorded*>(cookie);
    r->bytes.append(data, size);
    r->writes.push_back(size);
    return static_cast<ssize_t>(size);
}

FILE* recording_stream(recorded* r) {
    cookie_io_functions_t io = {nullptr, record_write, nullptr, nullptr};
    FILE* f = fopencookie(r, "w", io);
    if (f != nullptr) setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

}  // namespace

TEST(TextLine, KeepsEveryByteAndWritesALineThatFitsOnce) {
    const size_t room = NUV_OUT_LINE_BYTES;
    const std::string controls(3 * room / 4, '\x1b');
    std::string controls_shown;
    for (size_t i = 0; i < controls.size(); i++) controls_shown += "\\x1b";
    struct Case {
        const char* name;
        std::string before;   // formatted
        std::string text;     // escaped
        std::string after;    // formatted
        std::string shown;    // the line written, its newline left out
        bool fits;
    } cases[] = {
        {"words around escaped text", "nuv: x '", "a\x01\x7f~ b\n", "' rc=2", "nuv: x 'a\\x01\\x7f~ b\\x0a' rc=2",
         true},
        {"formatted text that fills the room with the newline", std::string(room - 1, 'f'), "", "",
         std::string(room - 1, 'f'), true},
        {"formatted text one byte over the room", std::string(room, 'f'), "", "", std::string(room, 'f'), false},
        {"formatted text longer than the room after words", "w", "", std::string(2 * room, 'f'),
         "w" + std::string(2 * room, 'f'), false},
        {"formatted text that fits only in a fresh room", std::string(room / 2, 'a'), "",
         std::string(room - 10, 'b'), std::string(room / 2, 'a') + std::string(room - 10, 'b'), false},
        {"escaped text four times the room", "", controls + controls + controls + controls, "!",
         controls_shown + controls_shown + controls_shown + controls_shown + "!", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorded r;
        FILE* f = recording_stream(&r);
        ASSERT_NE(f, nullptr);
        nuv_line l;
        nuv_line_begin(&l, f);
        nuv_line_add(&l, "%s", c.before.c_str());
        nuv_line_add_text(&l, c.text.c_str());
        nuv_line_add(&l, "%s", c.after.c_str());
        nuv_line_end(&l);
        fclose(f);
        EXPECT_EQ(r.bytes, c.shown + "\n");
        if (c.fits) {
            EXPECT_EQ(r.writes, std::vector<size_t>{c.shown.size() + 1});
        }
    }
}

// Standard output's escaping, which is not formed as a line, shows the same.
TEST(TextLine, EscapesAsPutText) {
    std::string all;
    for (int b = 1; b < 256; b++) all += static_cast<char>(b);
    recorded put, line;
    FILE* f = recording_stream(&put);
    ASSERT_NE(f, nullptr);
    nuv_put_text(f, all.c_str());
    fputc('\n', f);
    fclose(f);
    f = recording_stream(&line);
    ASSERT_NE(f, nullptr);
    nuv_line l;
    nuv_line_begin(&l, f);
    nuv_line_add_text(&l, all.c_str());
    nuv_line_end(&l);
    fclose(f);
    EXPECT_EQ(line.bytes, put.bytes);
    EXPECT_EQ(put.bytes.substr(0, 8), "\\x01\\x02");
    EXPECT_EQ(put.bytes.substr(put.bytes.find(' '), 3), " !\"");
    EXPECT_NE(put.bytes.find("~\\x7f\x80"), std::string::npos);
}
