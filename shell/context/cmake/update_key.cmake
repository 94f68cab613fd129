# marn_check_update_key(TEXT) stops the configuration unless TEXT is the base64 text of a
# minisign public key file: a comment line, then a line that decodes to "Ed", an 8-byte key id
# and a 32-byte key. minisign writes the key id in the comment without leading zeros, so the
# length of the text varies; the structure doesn't.
#
# Also runs as a script: cmake -DMARN_UPDATE_KEY=... -P update_key.cmake
function(marn_check_update_key text)
  set(work ${CMAKE_CURRENT_BINARY_DIR}/update-key-check)
  file(MAKE_DIRECTORY ${work})
  file(WRITE ${work}/key.b64 "${text}")
  execute_process(COMMAND base64 -d INPUT_FILE ${work}/key.b64 OUTPUT_FILE ${work}/key.pub
                  RESULT_VARIABLE rc ERROR_QUIET)
  set(problem "")
  if(NOT rc EQUAL 0)
    set(problem "it isn't base64")
  else()
    file(STRINGS ${work}/key.pub lines)
    list(LENGTH lines count)
    file(READ ${work}/key.pub whole)
    string(REGEX MATCHALL "\n" ends "${whole}")
    list(LENGTH ends end_count)
    if(NOT count EQUAL 2 OR end_count GREATER 2)
      set(problem "a key file has exactly two lines")
    else()
      list(GET lines 0 comment)
      list(GET lines 1 body)
      if(NOT comment MATCHES "^untrusted comment: ")
        set(problem "its first line isn't an untrusted comment")
      else()
        file(WRITE ${work}/body.b64 "${body}")
        execute_process(COMMAND base64 -d INPUT_FILE ${work}/body.b64 OUTPUT_FILE ${work}/body.bin
                        RESULT_VARIABLE rc2 ERROR_QUIET)
        file(READ ${work}/body.bin hex HEX)
        string(LENGTH "${hex}" hex_length)
        if(NOT rc2 EQUAL 0 OR NOT hex_length EQUAL 84 OR NOT hex MATCHES "^4564")
          set(problem "its second line isn't \"Ed\", a key id and an Ed25519 key in base64")
        endif()
      endif()
    endif()
  endif()
  file(REMOVE_RECURSE ${work})
  if(problem)
    message(FATAL_ERROR "MARN_UPDATE_KEY isn't a minisign public key file in base64: ${problem}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  marn_check_update_key("${MARN_UPDATE_KEY}")
endif()
