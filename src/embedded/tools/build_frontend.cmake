# Builds the front end into OUT_DIR (cmake -P). Installs the pinned npm packages first when
# they are missing, so a build right after a fresh checkout works too.
foreach(var FRONTEND_DIR OUT_DIR NPM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_frontend.cmake needs -D${var}=...")
  endif()
endforeach()

if(NOT EXISTS "${FRONTEND_DIR}/node_modules/.package-lock.json")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund
                  WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${FRONTEND_DIR}")
  endif()
endif()

execute_process(COMMAND "${NPM}" run build -- --outDir "${OUT_DIR}" --emptyOutDir
                WORKING_DIRECTORY "${FRONTEND_DIR}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the front-end build failed")
endif()
