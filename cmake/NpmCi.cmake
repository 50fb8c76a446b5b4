# cmake -D NPM=<npm> -D DIR=<folder> -P NpmCi.cmake
# Runs `npm ci` in DIR unless its node_modules already holds the tree that package.json and the lock file name:
# npm records the tree it installed in node_modules/.package-lock.json, so a tree written after both files is
# theirs. On a fresh clone scripts/test has just installed it; a second `npm ci` would throw it away and fetch
# it again.
set(installed "${DIR}/node_modules/.package-lock.json")
if(EXISTS "${installed}" AND NOT "${DIR}/package-lock.json" IS_NEWER_THAN "${installed}"
   AND NOT "${DIR}/package.json" IS_NEWER_THAN "${installed}")
  return()
endif()
execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error --prefer-offline
                WORKING_DIRECTORY "${DIR}" COMMAND_ERROR_IS_FATAL ANY)
