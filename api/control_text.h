// The one road every receiver control call ends on: a text built here goes upstream exactly as
// ZAVlib_recv_send_metadata would send it (the checks of its text, then the receiver's outgoing
// queue), with timecode INT64_MAX. Also the number format of those texts.
//
// Limits: the caller builds well-formed elements of a few nodes each, far within what a source takes;
// anything else is refused by the checks.
#pragma once

#include <string>

#include "zav/zav_records.h"

namespace zav::api {

// A float as "%f" prints it in the C locale (six digits after a '.', "inf", "-inf", "nan", "-nan"),
// whatever LC_NUMERIC the application chose: a comma-decimal locale would make "0,500000", which the
// source reads as 0.
std::string c_locale_fixed(float value);

// Hands the text upstream; false for a null handle and whatever ZAVlib_recv_send_metadata refuses.
bool send_control_text(ZAVlib_recv_handle_t handle, const std::string& text);

}  // namespace zav::api
