# Writes the build metadata source: the release version a release build was
# given, and the source revision and whether the checkout had changes.
# Run at build time (cmake -P), so the revision is that of the code being built,
# not of the last time cmake was run.
#
#   cmake -DSOURCE_DIR=<repo> -DOUTPUT=<file.cpp> -DMAIN_VERSION=<text> -P build_metadata.cmake

set(revision "")
set(modified "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE revision
    RESULT_VARIABLE rc
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(rc EQUAL 0 AND revision MATCHES "^[0-9a-f]+$")
    execute_process(
      COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain
      OUTPUT_VARIABLE changes
      RESULT_VARIABLE rc
      ERROR_QUIET)
    if(rc EQUAL 0)
      if(changes STREQUAL "")
        set(modified "false")
      else()
        set(modified "true")
      endif()
    endif()
  else()
    set(revision "")
  endif()
endif()

# The release version is free text from the cmake command line.
string(REPLACE "\\" "\\\\" main_version "${MAIN_VERSION}")
string(REPLACE "\"" "\\\"" main_version "${main_version}")

file(WRITE ${OUTPUT}.tmp "// Generated at build time by cmake/build_metadata.cmake; do not edit.
#include \"selfupdate/selfupdate.h\"

namespace selfupdate {

const BuildMetadata& RecordedBuild() {
  static const BuildMetadata metadata{\"${main_version}\", \"${revision}\", \"${modified}\"};
  return metadata;
}

}  // namespace selfupdate
")
# Rewriting an unchanged file would relink every program on every build.
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
