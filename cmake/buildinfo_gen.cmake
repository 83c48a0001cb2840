# Script mode: writes OUT with the build moment and git facts of SRC.
string(TIMESTAMP stamp "%Y%m%d-%H%M%S")
set(settings "")
find_program(GIT git)
if(GIT AND EXISTS ${SRC}/.git)
  execute_process(COMMAND ${GIT} -C ${SRC} rev-parse HEAD OUTPUT_VARIABLE rev RESULT_VARIABLE r1
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
                          ${GIT} -C ${SRC} log -1 --format=%cd --date=format-local:%Y-%m-%dT%H:%M:%SZ
                  OUTPUT_VARIABLE vtime RESULT_VARIABLE r2 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND ${GIT} -C ${SRC} status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE dirty RESULT_VARIABLE r3 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(r1 EQUAL 0 AND r2 EQUAL 0 AND r3 EQUAL 0 AND rev)
    if(dirty)
      set(modified true)
    else()
      set(modified false)
    endif()
    set(settings "  {\"vcs\", \"git\"},\n  {\"vcs.revision\", \"${rev}\"},\n  {\"vcs.time\", \"${vtime}\"},\n  {\"vcs.modified\", \"${modified}\"},\n")
  endif()
endif()
set(content "// Generated at build time; do not edit.
#include \"buildinfo/buildinfo.hpp\"

namespace lumio::buildinfo {
namespace {
const Setting kSettings[] = {
${settings}  {\"\", \"\"},
};
}  // namespace

std::string_view stamp() { return \"${stamp}\"; }
std::string_view compiler() { return \"g++ \" __VERSION__; }
std::span<const Setting> settings() { return {kSettings, sizeof kSettings / sizeof kSettings[0] - 1}; }
}  // namespace lumio::buildinfo
")
file(WRITE ${OUT}.tmp "${content}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
