# Builds the page: SRC is frontend/, OUT the directory the bundle goes to. Installs the locked
# npm packages first when they are missing (a fresh clone built without the setup script).
if(NOT EXISTS "${SRC}/node_modules/.package-lock.json")
  execute_process(COMMAND npm ci --no-audit --no-fund --loglevel=error WORKING_DIRECTORY "${SRC}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci in ${SRC} failed")
  endif()
endif()
set(ENV{CW_UI_OUT} "${OUT}")
execute_process(COMMAND npm run --silent build WORKING_DIRECTORY "${SRC}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the page failed")
endif()
