// Where the interleaved send calls hand over the planar frame they built.
#pragma once

#include "zav/zav_records.h"

namespace zav::api {

using planar_audio_sender = void (*)(ZAVlib_send_handle_t handle, const ZAVlib_audio_frame_v2_t* frame);

// Replaces the sender and returns the previous one (tests watch what the calls hand over).
planar_audio_sender set_planar_audio_sender(planar_audio_sender sender);

}  // namespace zav::api
