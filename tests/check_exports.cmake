# Fails unless every defined dynamic symbol of LIB starts with ZAVlib_ and the exports built so far exist.
execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(bad "")
set(count 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE "^.* " "" sym "${line}")
  if(sym MATCHES "^ZAVlib_")
    math(EXPR count "${count} + 1")
  else()
    list(APPEND bad ${sym})
  endif()
endforeach()
if(bad)
  message(FATAL_ERROR "libzav.so exports symbols outside ZAVlib_*: ${bad}")
endif()
foreach(required ZAVlib_initialize ZAVlib_destroy ZAVlib_version ZAVlib_is_supported_CPU
                 ZAVlib_util_audio_to_interleaved_16s ZAVlib_util_audio_to_interleaved_16s_v2
                 ZAVlib_util_audio_to_interleaved_32s_v2 ZAVlib_util_audio_to_interleaved_32f
                 ZAVlib_util_audio_to_interleaved_32f_v2 ZAVlib_util_audio_from_interleaved_16s
                 ZAVlib_util_audio_from_interleaved_16s_v2 ZAVlib_util_audio_from_interleaved_32s_v2
                 ZAVlib_util_audio_from_interleaved_32f ZAVlib_util_audio_from_interleaved_32f_v2
                 ZAVlib_util_send_send_audio_interleaved_16s ZAVlib_util_send_send_audio_interleaved_32s
                 ZAVlib_util_send_send_audio_interleaved_32f ZAVlib_util_V210_to_P216 ZAVlib_util_P216_to_V210
                 # finder calls
                 ZAVlib_find_create_v3 ZAVlib_find_create_v2 ZAVlib_find_create2 ZAVlib_find_create
                 ZAVlib_find_destroy ZAVlib_find_wait_for_sources ZAVlib_find_get_current_sources
                 ZAVlib_find_get_current_sources_v2 ZAVlib_find_get_sources
                 # receiver calls
                 ZAVlib_recv_create_v4 ZAVlib_recv_create_v3 ZAVlib_recv_create_v2 ZAVlib_recv_create2
                 ZAVlib_recv_create ZAVlib_recv_destroy ZAVlib_recv_connect ZAVlib_recv_capture_v3
                 ZAVlib_recv_capture_v2 ZAVlib_recv_capture ZAVlib_recv_free_video_v2 ZAVlib_recv_free_video
                 ZAVlib_recv_free_audio_v3 ZAVlib_recv_free_audio_v2 ZAVlib_recv_free_audio
                 ZAVlib_recv_free_metadata ZAVlib_recv_free_string ZAVlib_recv_send_metadata
                 ZAVlib_recv_request_keyframe ZAVlib_recv_set_tally ZAVlib_recv_get_performance
                 ZAVlib_recv_get_queue ZAVlib_recv_add_connection_metadata ZAVlib_recv_clear_connection_metadata
                 ZAVlib_recv_get_no_connections ZAVlib_recv_ptz_is_supported ZAVlib_recv_recording_is_supported
                 ZAVlib_recv_kvm_is_supported ZAVlib_recv_get_web_control ZAVlib_recv_recording_is_recording
                 ZAVlib_recv_recording_get_filename ZAVlib_recv_recording_get_error
                 ZAVlib_recv_recording_get_times ZAVlib_recv_set_video_allocator ZAVlib_recv_set_audio_allocator
                 ZAVlib_E5D9E25C_3275_4929_AFDA_3C6E270986DF)
  if(NOT out MATCHES " ${required}\n")
    message(FATAL_ERROR "libzav.so does not export ${required}")
  endif()
endforeach()
# The send family.
foreach(required ZAVlib_send_create_v2 ZAVlib_send_create ZAVlib_send_destroy ZAVlib_send_send_video_scatter
                 ZAVlib_send_send_video_v2 ZAVlib_send_send_video ZAVlib_send_send_video_scatter_async
                 ZAVlib_send_send_video_async_v2 ZAVlib_send_send_video_async ZAVlib_send_send_audio_scatter
                 ZAVlib_send_send_audio_v3 ZAVlib_send_send_audio_v2 ZAVlib_send_send_audio ZAVlib_send_send_metadata
                 ZAVlib_send_set_video_async_completion ZAVlib_send_capture ZAVlib_send_free_metadata
                 ZAVlib_send_get_tally ZAVlib_send_get_no_connections ZAVlib_1D058E94_50A1_4EDD_8EC1_F462375D6D2D
                 ZAVlib_C905F8CF_126D_4094_9173_0D8306BE7E37 ZAVlib_send_is_keyframe_required
                 ZAVlib_send_wait_for_keyframe_request ZAVlib_send_set_tally ZAVlib_send_set_failover
                 ZAVlib_send_add_connection_metadata ZAVlib_send_clear_connection_metadata ZAVlib_send_get_source_name
                 ZAVlib_send_get_q_factor ZAVlib_send_get_target_bit_rate ZAVlib_send_get_target_frame_size
                 # camera and recorder control
                 ZAVlib_recv_ptz_zoom ZAVlib_recv_ptz_zoom_speed ZAVlib_recv_ptz_pan_tilt
                 ZAVlib_recv_ptz_pan_tilt_speed ZAVlib_recv_ptz_store_preset ZAVlib_recv_ptz_recall_preset
                 ZAVlib_recv_ptz_auto_focus ZAVlib_recv_ptz_focus ZAVlib_recv_ptz_focus_speed
                 ZAVlib_recv_ptz_white_balance_auto ZAVlib_recv_ptz_white_balance_indoor
                 ZAVlib_recv_ptz_white_balance_outdoor ZAVlib_recv_ptz_white_balance_oneshot
                 ZAVlib_recv_ptz_white_balance_manual ZAVlib_recv_ptz_exposure_auto ZAVlib_recv_ptz_exposure_manual
                 ZAVlib_recv_ptz_exposure_manual_v2 ZAVlib_recv_recording_start ZAVlib_recv_recording_stop
                 ZAVlib_recv_recording_set_audio_level
                 # input events
                 ZAVlib_recv_kvm_send_mouse_position ZAVlib_recv_kvm_send_left_mouse_click
                 ZAVlib_recv_kvm_send_middle_mouse_click ZAVlib_recv_kvm_send_right_mouse_click
                 ZAVlib_recv_kvm_send_left_mouse_release ZAVlib_recv_kvm_send_middle_mouse_release
                 ZAVlib_recv_kvm_send_right_mouse_release ZAVlib_recv_kvm_send_vertical_mouse_wheel
                 ZAVlib_recv_kvm_send_horizontal_mouse_wheel ZAVlib_recv_kvm_send_keyboard_press
                 ZAVlib_recv_kvm_send_keyboard_release ZAVlib_recv_kvm_send_clipboard_contents
                 ZAVlib_recv_kvm_send_touch_positions ZAVlib_recv_kvm_send_touch_finish
                 # routing
                 ZAVlib_routing_create_v2 ZAVlib_routing_create ZAVlib_routing_destroy ZAVlib_routing_change
                 ZAVlib_routing_clear ZAVlib_routing_get_no_connections ZAVlib_routing_get_source_name
                 ZAVlib_routing_add_connection_metadata ZAVlib_routing_clear_connection_metadata)
  if(NOT out MATCHES " ${required}\n")
    message(FATAL_ERROR "libzav.so does not export ${required}")
  endif()
endforeach()
# The synchronisers: frame sync, A/V sync and genlock.
foreach(required ZAVlib_framesync_create ZAVlib_framesync_destroy ZAVlib_framesync_capture_video
                 ZAVlib_framesync_free_video ZAVlib_framesync_capture_audio ZAVlib_framesync_capture_audio_v2
                 ZAVlib_framesync_free_audio ZAVlib_framesync_free_audio_v2 ZAVlib_framesync_audio_queue_depth
                 ZAVlib_7E95AE6A_8F7D_437C_99CF_6405FAA0EB22 ZAVlib_avsync_create ZAVlib_avsync_destroy
                 ZAVlib_avsync_synchronize ZAVlib_avsync_free_audio ZAVlib_genlock_create ZAVlib_genlock_destroy
                 ZAVlib_genlock_connect ZAVlib_genlock_is_active ZAVlib_genlock_wait_video ZAVlib_genlock_wait_audio)
  if(NOT out MATCHES " ${required}\n")
    message(FATAL_ERROR "libzav.so does not export ${required}")
  endif()
endforeach()
message(STATUS "${count} ZAVlib_ exports, nothing else")
