// The finder handle behind ZAVlib_find_*: a finder over every discovery origin, the source-name
// filter, and the arrays the get calls hand out.
//
// Array lifetimes (the public header states them too): every get call that returns an array takes a
// new snapshot of the list and drops the previous one, so the texts of every earlier array die; it
// frees the previous array of its own version; the other version's array stays allocated (its texts
// dangle) until that version's next get call or destroy. A timed-out get_sources changes nothing.
//
// Threads: the get calls of one handle are serialised by a mutex (two at once would otherwise free
// one array twice); the mutex extends no lifetime. Waits run outside it. Destroy must not overlap
// any other call on the handle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/source_filter.h"
#include "discovery/finder.h"
#include "foundation/config.h"
#include "foundation/finder_source.h"
#include "foundation/library_context.h"
#include "zav/zav_records.h"

class zavlib_find_context : public zavlib_init {
public:
    // `settings` is never null here (the create calls substitute the defaults).
    zavlib_find_context(const ZAVlib_find_create_t& settings, const char* json_settings);
    ~zavlib_find_context();
    zavlib_find_context(const zavlib_find_context&) = delete;
    zavlib_find_context& operator=(const zavlib_find_context&) = delete;

    // The change wait with an exported time-out; true when the list changed (the change is cleared).
    bool wait_for_sources(uint32_t timeout_ms);
    const ZAVlib_source_t* get_current_sources(uint32_t* count);
    const ZAVlib_source_v2_t* get_current_sources_v2(uint32_t* count);
    // Time-out 0: the current list at once. Otherwise the list after a change, or null (count 0) when
    // nothing changed in time.
    const ZAVlib_source_t* get_sources(uint32_t* count, uint32_t timeout_ms);

    const zav::api::source_filter& filter() const { return filter_; }

private:
    // Replaces the snapshot and returns the indices of the listed sources.
    std::vector<size_t> take_snapshot();

    // The finder reads the configuration for its whole life: declared first, ended last.
    std::unique_ptr<Processing::ZAV::Config::config> configuration_;
    std::unique_ptr<zav::reference::mdns::finder> finder_;
    // The finder's kept list, shared rather than copied: one read after a change costs no copy here.
    std::shared_ptr<const std::vector<finder_source>> snapshot_;
    std::unique_ptr<ZAVlib_source_t[]> sources_v1_;
    std::unique_ptr<ZAVlib_source_v2_t[]> sources_v2_;
    zav::api::source_filter filter_;
    std::mutex get_lock_;
};
