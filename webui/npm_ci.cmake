# Runs `npm ci` in the web project when node_modules is missing or older than
# package-lock.json. Several build directories share one node_modules, so the
# check and the install happen under a lock.
# Usage: cmake -DNPM=... -DDIR=... -P npm_ci.cmake
file(LOCK ${DIR}/.npm-ci.lock GUARD PROCESS TIMEOUT 600)
if(NOT EXISTS ${DIR}/node_modules OR ${DIR}/package-lock.json IS_NEWER_THAN ${DIR}/node_modules)
  message(STATUS "webui: npm ci")
  execute_process(
    COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY ${DIR}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "webui: npm ci failed (${rc})")
  endif()
  file(TOUCH_NOCREATE ${DIR}/node_modules)
endif()
