// Failures at the operating system's door, on demand: the C library's
// renameat and fsync, as the program calls them inside the test process, fail
// for names that end as the test says, and the locks of open file
// descriptions fail as on a file system that cannot lock, and files made
// without a name fail as where there are none; and a step of the test runs
// at a chosen call, as another process would act at that moment. Nothing of
// the program is changed.
#pragma once

#include <functional>
#include <string>

// The nth call from now (1 for the next) of renameat whose new name ends with
// `suffix` fails with EIO. Up to four such failures may be armed at once.
void fail_rename_to(const std::string& suffix, int nth = 1);
// The next fsync of a file whose name ends with `suffix` fails with EIO.
void fail_fsync_of(const std::string& suffix);
// Every lock of an open file description (taken or tested) fails with
// ENOLCK while on.
void fail_every_lock(bool on);
// Runs step once, before the nth lock taken from now (1 for the next), as
// another process would act at the moment a temporary is locked.
void on_lock(int nth, const std::function<void(void)>& step);
// Runs step once, right after the next renameat whose new name ends with
// `suffix` succeeds, as another process would act once a save has moved
// that file into place.
void after_rename_to(const std::string& suffix, const std::function<void(void)>& step);
// Runs step once, right before the next openat of a name that ends with
// `suffix`, as another process would act between a look at a name and its
// open.
void before_open_of(const std::string& suffix, const std::function<void(void)>& step);
// Runs step once, right before the next readlinkat of a name that ends with
// `suffix`, as another process would act between a look at a link and its
// read.
void before_readlink_of(const std::string& suffix, const std::function<void(void)>& step);
// While on, no file can be made without a name (openat with O_TMPFILE fails
// with EOPNOTSUPP), as on a file system that has no such files.
void fail_unnamed_files(bool on);
// Disarms everything.
void fail_nothing(void);
