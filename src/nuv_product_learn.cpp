// The ingest command, and the learn command: its timed busy loop under a
// profile, its checkpoints with their progress bar and figures, and the
// completion line.
#include <cstdio>
#include <cstring>

#include "nuv/nuv_platform.h"
#include "nuv/nuv_product.h"
#include "nuv/nuv_product_delta.h"
#include "nuv/nuv_text.h"

using ull = unsigned long long;

// ---- Ingest ----

nuv_v1_status nuv_product_ingest(const char* gguf_path, const char* state_path, const char* delta_path) {
    // Set by the ingest to the path it was working on when it stopped; the branches below compare
    // it by pointer to choose which file the message names.
    const char* failed = nullptr;
    // Cleared first so that the cause read back for an unreadable model file belongs to this
    // ingest.
    nuv_plat_forget_error();
    nuv_v1_status st = nuv_state_ingest_files(gguf_path, state_path, delta_path, "ingest", &failed);
    if (st == NUV_V1_OK) {
        fputs("nuv:ingest ok state=", stdout);
        nuv_put_text(stdout, state_path);
        fputs(" delta=", stdout);
        nuv_put_text(stdout, delta_path);
        fputc('\n', stdout);
    } else if (st == NUV_V1_INTERNAL)
        nuv_product_say_no_memory("ingest");
    else if (failed == nullptr)   // refused before anything was opened
        fprintf(stderr, "nuv: ingest: %s rc=%d\n", nuv_state_ingest_refusal(gguf_path, state_path, delta_path),
                static_cast<int>(st));
    else if (failed == gguf_path) {
        // An I/O error on the model file first prints the platform's noted cause, then the general
        // read report.
        if (st == NUV_V1_IO_ERROR) nuv_nvl_say_unread("ingest", gguf_path, nuv_plat_noted_cause());
        nuv_product_report_read("ingest", "model file", gguf_path, st);
    }
    else if (failed == state_path) nuv_product_report("ingest", "cannot write state file", state_path, st);
    else nuv_product_report("ingest", "cannot save delta file", delta_path, st);
    return st;
}

// ---- Learn ----

// One learn run: its learner, settings and clock.
struct learn_run {
    nuv_product_learner l;
    // Steps already stored when the run began, so that rates count only this run's steps.
    uint64_t initial_steps;
    // Zero means no target; otherwise a virtual step count that includes the initial steps' share.
    uint64_t target;
    uint32_t seconds;
    uint32_t checkpoint_sec;
    int64_t start;
    // Moved forward only after a checkpoint succeeds.
    int64_t last_checkpoint;
};

// Bytes of the delta and pages files: two size queries, no read.
static uint64_t run_used(const learn_run* run) {
    return nuv_product_delta_used(&run->l.delta);
}

// Saves the delta, appends to or trims the pages file, and prints the
// checkpoint line. rh is the ratio of this iteration's loop head.
static nuv_v1_status learn_checkpoint(learn_run* run, uint64_t rh) {
    nuv_product_learner* l = &run->l;
    const int64_t now = nuv_plat_time_seconds();
    const uint64_t cap = nuv_product_effective_cap(l->cap);
    const uint64_t used_before = run_used(run);
    const uint64_t r = nuv_product_row_ratio(l->profile, used_before, l->cap);
    // Per-second rate example: 1000 physical steps in 4 seconds gives 250; with r of 8, vps is
    // 2000. With zero elapsed, the whole count stands as the rate.
    const uint64_t elapsed = static_cast<uint64_t>(now) - static_cast<uint64_t>(run->start);
    const uint64_t physical = l->steps - run->initial_steps;
    const uint64_t per_sec = elapsed == 0 ? physical : physical / elapsed;
    const uint64_t vps = nuv_sat_mul(per_sec, r);
    const uint64_t virtual_steps = nuv_sat_mul(l->steps, r);
    // Uses the loop head's ratio, so the ETA agrees with the test that ends the loop.
    const uint64_t head_steps = nuv_sat_mul(l->steps, rh);
    const double pct = static_cast<double>(used_before) / static_cast<double>(cap) * 100.0;
    uint64_t eta_target = 0;
    // Example: target 100000, head_steps 60000, vps 2000 gives 20 seconds. The ETA stays 0 with no
    // target, no rate, or the target already reached.
    if (run->target != 0 && vps != 0 && head_steps < run->target) eta_target = (run->target - head_steps) / vps;

    int pruned = 0;
    // The checkpoint may prune instead of append; pruned picks the mode label printed below.
    nuv_v1_status st = nuv_product_delta_checkpoint(&l->delta, l->cells, l->steps, l->cap, l->profile->page_bytes,
                                                    &pruned);
    // On failure nothing is printed and last_checkpoint keeps its old value; the loop passes the
    // error up.
    if (st != NUV_V1_OK) return st;
    run->last_checkpoint = now;

    fputs("nuv:learn checkpoint profile=", stdout);
    nuv_put_text(stdout, l->name);
    fputc(' ', stdout);
    // With a target the bar follows virtual steps toward it, otherwise elapsed seconds toward the
    // run length.
    if (run->target != 0) nuv_product_progress_bar(virtual_steps, run->target);
    else nuv_product_progress_bar(elapsed, run->seconds);
    const uint32_t since = nuv_product_seconds_since(now, run->start);
    // Clamped at 0 once the run length has passed.
    const uint32_t eta = since < run->seconds ? run->seconds - since : 0;
    // cap_used is measured again after the save, while cap_pct is figured from the size before it.
    printf(" physical_steps=%llu virtual_neural_steps=%llu collapse_ratio=%llux physical_steps_per_sec=%llu "
           "virtual_steps_per_sec=%llu virtual_gops=%.3f skip_ratio=%.8f nonzero=%llu cap_used=%llu "
           "cap_bytes=%llu cap_pct=%.6f page_bytes=%llu write_mib_per_checkpoint=%.3f mode=%s eta_sec=%u "
           "eta_target_sec=%llu target_steps=%llu\n",
           static_cast<ull>(l->steps), static_cast<ull>(virtual_steps), static_cast<ull>(r),
           static_cast<ull>(per_sec), static_cast<ull>(vps), static_cast<double>(vps) / 1e9,
           nuv_product_skip_ratio(rh), static_cast<ull>(nuv_product_count_nonzero(l->cells, NUV_DELTA_BYTES)),
           static_cast<ull>(run_used(run)), static_cast<ull>(cap), pct, static_cast<ull>(l->profile->page_bytes),
           nuv_product_write_mib(l->profile->page_bytes), pruned ? "prune-quality" : "append-learn", eta,
           static_cast<ull>(eta_target), static_cast<ull>(run->target));
    // A run may last hours; its log should keep pace with its files.
    fflush(stdout);
    return NUV_V1_OK;
}

// The busy loop: until the run length has passed or the target is reached,
// one learn step per iteration and a checkpoint whenever the interval has
// passed. Each iteration reads the clock twice and the two file sizes once.
static nuv_v1_status learn_loop(learn_run* run) {
    nuv_product_learner* l = &run->l;
    for (;;) {
        // The time limit is tested before the target, so a run ends on time even while the target
        // is unmet.
        if (nuv_product_seconds_since(nuv_plat_time_seconds(), run->start) >= run->seconds) return NUV_V1_OK;
        // Recomputed each iteration, since the ratio depends on the delta and pages size, which
        // checkpoints change.
        const uint64_t rh = nuv_product_row_ratio(l->profile, run_used(run), l->cap);
        // Physical steps are scaled by the ratio, so the target is met in virtual steps.
        if (run->target != 0 && nuv_sat_mul(l->steps, rh) >= run->target) return NUV_V1_OK;
        nuv_product_learner_step(l);
        // A step taken inside the interval goes on without a checkpoint.
        if (nuv_product_seconds_since(nuv_plat_time_seconds(), run->last_checkpoint) < run->checkpoint_sec) continue;
        nuv_v1_status st = learn_checkpoint(run, rh);
        if (st != NUV_V1_OK) return st;
    }
}

static void print_complete(const learn_run* run) {
    const nuv_product_learner* l = &run->l;
    const uint64_t used = run_used(run);
    // The ratio is figured from the final size, so it can differ from the one the last checkpoint
    // printed.
    const uint64_t r = nuv_product_row_ratio(l->profile, used, l->cap);
    fputs("nuv:learn complete profile=", stdout);
    nuv_put_text(stdout, l->name);
    printf(" physical_steps=%llu virtual_neural_steps=%llu collapse_ratio=%llux nonzero=%llu cap_used=%llu "
           "cap_bytes=%llu delta=",
           static_cast<ull>(l->steps), static_cast<ull>(nuv_sat_mul(l->steps, r)), static_cast<ull>(r),
           static_cast<ull>(nuv_product_count_nonzero(l->cells, NUV_DELTA_BYTES)), static_cast<ull>(used),
           static_cast<ull>(nuv_product_effective_cap(l->cap)));
    nuv_put_text(stdout, l->delta.path);
    fputs(" pages=", stdout);
    nuv_put_text(stdout, l->pages_path);
    fputc('\n', stdout);
}

nuv_v1_status nuv_product_learn(const char* state_path, uint32_t seconds, uint32_t checkpoint_sec,
                                const char* profile, uint64_t target_steps, uint64_t cap_bytes) {
    learn_run run;
    // Zeroed so that the learner starts blank before begin fills it.
    memset(&run, 0, sizeof run);
    nuv_state_record state;
    nuv_v1_status st = nuv_product_learner_begin(&run.l, "learn", state_path, profile, cap_bytes, &state);
    // Open runs only if begin succeeded. On any failure the command returns before the loop.
    if (st == NUV_V1_OK) st = nuv_product_learner_open(&run.l, &state, NUV_PRODUCT_LEARN);
    if (st != NUV_V1_OK) return st;
    run.initial_steps = run.l.steps;
    // Zero asks for the default of 5 seconds, for both the run length and the interval.
    run.seconds = seconds != 0 ? seconds : 5;
    run.checkpoint_sec = checkpoint_sec != 0 ? checkpoint_sec : 5;
    // Both clocks start together, so the first checkpoint comes one interval in.
    run.start = run.last_checkpoint = nuv_plat_time_seconds();
    if (target_steps != 0) {
        const uint64_t ratio = nuv_product_row_ratio(run.l.profile, run_used(&run), run.l.cap);
        // The target counts only this run's work: target 1000, with 200 stored steps at ratio 4,
        // becomes 1800. Saturation keeps a huge target from wrapping.
        target_steps = nuv_sat_add(target_steps, nuv_sat_mul(run.initial_steps, ratio));
    }
    run.target = target_steps;

    st = learn_loop(&run);
    if (st == NUV_V1_OK) {
        // The delta is saved once more at the end, so steps taken after the last checkpoint are
        // kept.
        st = nuv_product_delta_save(&run.l.delta, run.l.cells, run.l.steps);
        print_complete(&run);
    }
    // Reached on every path after a successful open, whether the loop or the save failed.
    nuv_product_learner_end(&run.l);
    return st;
}
