# Read by cpack when it runs (CPACK_PROJECT_CONFIG_FILE). Every timestamp inside a package is the
# source date: SOURCE_DATE_EPOCH when the caller set it, else the time of the last commit, read
# now rather than at configure time so that a build tree reused across commits stays right.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "" AND EXISTS "${CPACK_TARNWELL_SOURCE_DIR}/.git")
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY "${CPACK_TARNWELL_SOURCE_DIR}"
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  endif()
endif()
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  message(WARNING "Neither SOURCE_DATE_EPOCH nor a git history: the package carries today's timestamps")
endif()
