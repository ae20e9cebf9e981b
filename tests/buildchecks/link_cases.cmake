# Configures links/ once per case and checks that only the allowed layering
# passes, each breach with its own sentence.
set(cases
  "good|"
  "core_links_feature|quarnel_store links quarnel_alpha_store, but the core links only base, config and the database client"
  "store_links_service|quarnel_alpha_store links quarnel_beta, a feature's service or route-group target"
  "store_links_later_store|quarnel_alpha_store links quarnel_beta_store, a store listed later in QUARNEL_PACKAGES")
set(failed "")
foreach(entry ${cases})
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} case)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${entry}" ${from} -1 expected)
  file(REMOVE_RECURSE ${CASES_BIN}/${case})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${CASES_SRC} -B ${CASES_BIN}/${case} -DCASE=${case} -DCHECKS=${CHECKS}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${out} ${err}")
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      list(APPEND failed "${case}: the allowed layering was refused: ${text}")
    endif()
  elseif(rc EQUAL 0)
    list(APPEND failed "${case}: the breach was not refused")
  else()
    string(FIND "${text}" "${expected}" at)
    if(at LESS 0)
      list(APPEND failed "${case}: refused without saying \"${expected}\": ${text}")
    endif()
  endif()
endforeach()
if(failed)
  list(JOIN failed "\n" report)
  message(FATAL_ERROR "${report}")
endif()
message(STATUS "every case as expected")
