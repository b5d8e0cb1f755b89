# Writes vellora/commit.h with the short commit of the source tree (or "unknown" outside a git
# checkout). Run at every build; the file is rewritten only when the commit changed, so a build of an
# unchanged tree recompiles nothing.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
  OUTPUT_VARIABLE commit
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE status
  ERROR_QUIET)
if(NOT status EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "unknown")
endif()
set(text "#pragma once\n// Written by the build: the commit the program was built from.\n#include <string_view>\n\nnamespace vellora {\ninline constexpr std::string_view kAppCommit = \"${commit}\";\n}  // namespace vellora\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
