// What the platform judges from grants alone: whether a pages file lets
// anyone read it whom its delta file does not, and what a first file gets
// under a directory's default access list.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "nuv/nuv_platform.h"
#include "test_env.h"

namespace {

// Entries as Linux stores an access list: tag, bits, id.
struct entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
};
const uint16_t USER_OBJ = 0x01, USER = 0x02, GROUP_OBJ = 0x04, GROUP = 0x08, MASK = 0x10, OTHER = 0x20;
const uint32_t NONE = UINT32_MAX;
const uint32_t OWNER = 64001, GROUP_ID = 64100, EVE = 64009, CREW = 64200;

nuv_plat_grants bits(uint32_t mode, uint32_t group = GROUP_ID) {
    nuv_plat_grants g;
    memset(&g, 0, sizeof g);
    g.owner = OWNER;
    g.group = group;
    g.mode = mode;
    return g;
}

// With a list of the entries, in their order, and bits in step with it.
nuv_plat_grants listed(std::initializer_list<entry> entries, uint32_t group = GROUP_ID) {
    nuv_plat_grants g = bits(0, group);
    const uint32_t version = 2;
    memcpy(g.list, &version, 4);
    uint32_t at = 4, mask = NONE, group_bits = 0;
    for (const entry& e : entries) {
        memcpy(g.list + at, &e, 8);
        at += 8;
        if (e.tag == USER_OBJ) g.mode |= static_cast<uint32_t>(e.perm) << 6;
        if (e.tag == OTHER) g.mode |= e.perm;
        if (e.tag == GROUP_OBJ) group_bits = e.perm;
        if (e.tag == MASK) mask = e.perm;
    }
    g.mode |= (mask != NONE ? mask : group_bits) << 3;
    g.list_bytes = at;
    return g;
}

}  // namespace

TEST(Grants, APagesFileReadsNoWiderThanItsDeltaFile) {
    if (target_is_windows()) GTEST_SKIP() << "no grants on Windows";
    const nuv_plat_grants team_list =
        listed({{USER_OBJ, 6, NONE}, {USER, 6, EVE}, {GROUP_OBJ, 6, NONE}, {MASK, 6, NONE}, {OTHER, 0, NONE}});
    struct Row {
        const char* name;
        nuv_plat_grants pages, delta;
        int wider;
    } rows[] = {
        {"the same bits", bits(0600), bits(0600), 0},
        {"fewer bits", bits(0600), bits(0640), 0},
        {"the group's read", bits(0640), bits(0600), 1},
        {"everyone's read", bits(0604), bits(0600), 1},
        {"writing alone", bits(0620), bits(0600), 0},
        {"the group's read, in another group", bits(0640, CREW), bits(0640), 1},
        {"the same list", team_list, team_list, 0},
        {"a named user the delta file lacks", team_list, bits(0660), 1},
        {"a named user the delta file's mask lets read",
         listed({{USER_OBJ, 6, NONE}, {USER, 4, EVE}, {GROUP_OBJ, 0, NONE}, {MASK, 4, NONE}, {OTHER, 0, NONE}}),
         listed({{USER_OBJ, 6, NONE}, {USER, 6, EVE}, {GROUP_OBJ, 0, NONE}, {MASK, 6, NONE}, {OTHER, 0, NONE}}), 0},
        {"a named user the delta file's mask stops",
         listed({{USER_OBJ, 6, NONE}, {USER, 4, EVE}, {GROUP_OBJ, 0, NONE}, {MASK, 4, NONE}, {OTHER, 0, NONE}}),
         listed({{USER_OBJ, 6, NONE}, {USER, 6, EVE}, {GROUP_OBJ, 0, NONE}, {MASK, 2, NONE}, {OTHER, 0, NONE}}), 1},
        {"a named group the delta file lets read",
         listed({{USER_OBJ, 6, NONE}, {GROUP_OBJ, 0, NONE}, {GROUP, 4, CREW}, {MASK, 4, NONE}, {OTHER, 0, NONE}}),
         listed({{USER_OBJ, 6, NONE}, {GROUP_OBJ, 0, NONE}, {GROUP, 6, CREW}, {MASK, 6, NONE}, {OTHER, 0, NONE}}), 0},
        {"the group, where the delta file takes reading from a named user",
         bits(0640),
         listed({{USER_OBJ, 6, NONE}, {USER, 0, EVE}, {GROUP_OBJ, 6, NONE}, {MASK, 6, NONE}, {OTHER, 0, NONE}}), 1},
        {"a list whose mask lets nobody read",
         listed({{USER_OBJ, 6, NONE}, {USER, 6, EVE}, {GROUP_OBJ, 6, NONE}, {MASK, 2, NONE}, {OTHER, 0, NONE}}),
         bits(0600), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(nuv_plat_reads_wider(&row.pages, &row.delta), row.wider);
    }
}

// What a plain create gets where the directory has a default list: the
// list, the owner's, the group class's and everyone's entries masked by
// 0666, and no umask; a list that says no more than bits gives bits alone.
TEST(Grants, AFirstFileTakesItsDirectorysDefaultList) {
    if (target_is_windows()) GTEST_SKIP() << "no access lists on Windows";
    if (access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "setfacl is needed";
    struct Row {
        const char* name;
        const char* list;   // as setfacl -d -m takes it; "" for none
        mode_t mode;
        bool has_list;
    } rows[] = {
        {"a named user", "u::rwx,u:64001:rwx,g::---,o::---", 0660, true},
        {"the owner and everyone", "u::rwx,g::r-x,o::r--", 0644, false},
        {"no default list", "", 0666 & ~077, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        scratch_dir dir;
        if (row.list[0] != '\0') {
            ASSERT_EQ(run_argv({"setfacl", "-d", "-m", row.list, dir.path}).status, 0);
        }
        const mode_t old = umask(077);
        nuv_plat_grants g;
        char name[NUV_PATH_BYTES];
        nuv_plat_dir d;
        ASSERT_EQ(nuv_plat_find(dir.file("f").c_str(), name, sizeof name, nullptr, &d), NUV_V1_OK);
        const nuv_v1_status st = nuv_plat_first_grants(&d, &g);
        nuv_plat_dir_close(&d);
        umask(old);
        ASSERT_EQ(st, NUV_V1_OK);
        EXPECT_EQ(g.owner, geteuid());
        EXPECT_EQ(g.mode, row.mode);
        EXPECT_EQ(g.list_bytes != 0, row.has_list);
    }
}
