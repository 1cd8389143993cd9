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
                 ZAVlib_util_send_send_audio_interleaved_32f ZAVlib_util_V210_to_P216 ZAVlib_util_P216_to_V210)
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
                 ZAVlib_send_get_q_factor ZAVlib_send_get_target_bit_rate ZAVlib_send_get_target_frame_size)
  if(NOT out MATCHES " ${required}\n")
    message(FATAL_ERROR "libzav.so does not export ${required}")
  endif()
endforeach()
message(STATUS "${count} ZAVlib_ exports, nothing else")
