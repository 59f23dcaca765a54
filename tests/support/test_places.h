// The place of a file as a command finds it at its start, for tests that
// call the delta file's unit on a found place: let go with the scope.
#pragma once

#include <string>

#include "nuv/nuv_nvl.h"

struct found_place {
    nuv_nvl_place place = {};
    nuv_nvl_right why = {};
    nuv_v1_status status;
    explicit found_place(const std::string& path) : status(nuv_nvl_find(path.c_str(), &place, &why)) {}
    ~found_place() { nuv_nvl_place_close(&place); }
    found_place(const found_place&) = delete;
    found_place& operator=(const found_place&) = delete;
    const nuv_nvl_place* get() const { return &place; }
};
