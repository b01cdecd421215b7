# Included into whisper.cpp's own configure: the audio decoders of the command-line tool's
# common file (miniaudio) are built without MP3 and FLAC and at -O1, since the tool only
# ever reads the 16 kHz WAV the program writes.
function(tellan_trim_whisper)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/examples/common-whisper.cpp DIRECTORY ${CMAKE_SOURCE_DIR}/examples
    PROPERTIES COMPILE_DEFINITIONS "MA_NO_MP3;MA_NO_FLAC" COMPILE_OPTIONS "-O1")
endfunction()
if(PROJECT_NAME STREQUAL "whisper.cpp")
  cmake_language(DEFER CALL tellan_trim_whisper)
endif()
