# Builds the front end into OUT_DIR (cmake -P). Installs the pinned npm packages first when
# they are missing or older than the lock file (the same rule as scripts/setup), so a build
# right after a fresh checkout or a dependency change works too.
foreach(var FRONTEND_DIR OUT_DIR NPM)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "build_frontend.cmake needs -D${var}=...")
  endif()
endforeach()

set(installed "${FRONTEND_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${FRONTEND_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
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
