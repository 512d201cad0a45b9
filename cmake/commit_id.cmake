# Writes OUT with the 40-hex-digit commit of the checkout at SRC. Outside a
# git checkout (a tree from git archive, or the copy a package is built
# from) the commit is the one SRC/cmake/commit.txt holds: git archive fills
# it in, a packaging script may write it; failing that, forty zeros.
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "")
  if(EXISTS "${SRC}/cmake/commit.txt")
    file(STRINGS "${SRC}/cmake/commit.txt" commit LIMIT_COUNT 1)
  endif()
  if(NOT commit MATCHES "^[0-9a-f]+$")
    set(commit "0000000000000000000000000000000000000000")
  endif()
endif()
set(text "// Generated at build time.\n#pragma once\n#define TAPWARDEN_COMMIT \"${commit}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE "${OUT}" "${text}")
endif()
