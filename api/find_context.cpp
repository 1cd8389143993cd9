/*
 * Implements the finder handle. The constructor builds a configuration from JSON text, an mDNS
 * finder for "_zav._tcp" and a name filter from the configuration's regex. Each get call runs
 * under get_lock_: it replaces the shared snapshot of the finder's list, keeps the indices the
 * filter accepts, and fills a fresh array whose text pointers point into that snapshot.
 */
#include "api/find_context.h"

#include "api/timeout.h"
#include "foundation/logger.h"

namespace {

// Gives the URL when the source has one, otherwise its address; the reference points into the
// source, so it lives only as long as the snapshot holding it.
const std::string& connection_text(const finder_source& source) {
    return source.url.empty() ? source.address : source.url;
}

}  // namespace

zavlib_find_context::zavlib_find_context(const ZAVlib_find_create_t& settings, const char* json_settings)
    : configuration_(Processing::ZAV::Config::config::from_json_text(json_settings)) {
    // Null group and extra-address texts are passed to the finder as empty strings.
    finder_ = std::make_unique<zav::reference::mdns::finder>(
        *configuration_, "_zav._tcp", true, settings.groups != nullptr ? settings.groups : "", true,
        settings.extra_addresses != nullptr ? settings.extra_addresses : "", settings.include_local, true, true, true);
    const std::string pattern = configuration_->get_string("zav.sourcefilter.regex");
    const auto result = filter_.set(pattern);
    // Any outcome other than on or off is only logged as a warning; construction still succeeds.
    if (result != zav::api::source_filter::outcome::on && result != zav::api::source_filter::outcome::off) {
        Processing::ZAV::Config::logger::get("zav_discovery")
            ->printf(Processing::ZAV::Config::log_warning, "zav.sourcefilter.regex is %s; every source is listed",
                     zav::api::source_filter::describe(result));
    }
}

zavlib_find_context::~zavlib_find_context() {
    // The finder's threads end before the arrays and the snapshot go.
    finder_.reset();
}

bool zavlib_find_context::wait_for_sources(uint32_t timeout_ms) {
    return finder_->wait_for_change(zav::api::wait_limit::from_ms(timeout_ms).left_ms());
}

std::vector<size_t> zavlib_find_context::take_snapshot() {
    snapshot_ = finder_->current_sources();
    std::vector<size_t> listed;
    listed.reserve(snapshot_->size());
    // Indices follow the finder's order, so the listed sources keep it; a name the filter rejects
    // is skipped.
    for (size_t i = 0; i < snapshot_->size(); ++i) {
        if (filter_.matches((*snapshot_)[i].name)) listed.push_back(i);
    }
    return listed;
}

const ZAVlib_source_t* zavlib_find_context::get_current_sources(uint32_t* count) {
    if (count != nullptr) *count = 0;
    std::lock_guard guard(get_lock_);
    const std::vector<size_t> listed = take_snapshot();
    sources_v1_.reset();
    // One entry more than the snapshot holds, so even when every source is listed a trailing null
    // entry ends the array; e.g. 3 sources with 2 listed give 4 entries, the last two null.
    sources_v1_ = std::make_unique<ZAVlib_source_t[]>(snapshot_->size() + 1);  // value-initialised: all null
    for (size_t i = 0; i < listed.size(); ++i) {
        const finder_source& source = (*snapshot_)[listed[i]];
        // Both pointers point into strings of snapshot_ and stay valid until the next get call
        // replaces it.
        sources_v1_[i] = {source.name.c_str(), connection_text(source).c_str()};
    }
    if (count != nullptr) *count = static_cast<uint32_t>(listed.size());
    return sources_v1_.get();
}

const ZAVlib_source_v2_t* zavlib_find_context::get_current_sources_v2(uint32_t* count) {
    if (count != nullptr) *count = 0;
    std::lock_guard guard(get_lock_);
    const std::vector<size_t> listed = take_snapshot();
    sources_v2_.reset();
    sources_v2_ = std::make_unique<ZAVlib_source_v2_t[]>(snapshot_->size() + 1);
    for (size_t i = 0; i < listed.size(); ++i) {
        const finder_source& source = (*snapshot_)[listed[i]];
        sources_v2_[i] = {source.name.c_str(), connection_text(source).c_str(), source.metadata.c_str()};
    }
    if (count != nullptr) *count = static_cast<uint32_t>(listed.size());
    return sources_v2_.get();
}

const ZAVlib_source_t* zavlib_find_context::get_sources(uint32_t* count, uint32_t timeout_ms) {
    if (timeout_ms != 0) {
        if (count != nullptr) *count = 0;
        if (!wait_for_sources(timeout_ms)) return nullptr;
    }
    return get_current_sources(count);
}
