// Tells the library's own protocol messages from application texts among the metadata a receiver gets
// from a sender, by the start of the text alone (case-sensitive, nothing parsed).
#pragma once

namespace Processing::ZAV::Plugins::Lib {

// True for texts beginning "<zav_" (except tally echoes, product and format texts) or "<orv_" (except
// recorder messages): those are handled inside the library. A null text is not internal.
bool is_internal_metadata_received(const char* text);

}  // namespace Processing::ZAV::Plugins::Lib
