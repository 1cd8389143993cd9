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
message(STATUS "${count} ZAVlib_ exports, nothing else")
