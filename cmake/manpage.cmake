# cmake -DAGENT=<executable> -DOUTPUT=<agent.1> -DVERSION=<v> -P manpage.cmake
# The manual page of agent(1): its help text, unchanged, as the page's body.
execute_process(COMMAND ${AGENT} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${AGENT} --help failed (status ${rc}): ${err}")
endif()
# roff: backslashes doubled, and a line starting with a dot or an apostrophe
# guarded so that it is not read as a request.
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
file(WRITE ${OUTPUT} ".TH AGENT 1 \"\" \"agent ${VERSION}\" \"User Commands\"
.SH NAME
agent \\- GPU server benchmarking and audit agent
.SH SYNOPSIS
.B agent
[\\fIcommand\\fR] [\\fIoptions\\fR]
.SH DESCRIPTION
The output of
.BR \"agent --help\" :
.PP
.nf
${help}.fi
.SH SEE ALSO
.B agent -license
prints the third-party notices;
.B agent --version
what the build is.
")
