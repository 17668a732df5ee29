#!/bin/sh
# Runs a compile through ccache, except a precompiled header's own: ccache does not see the header list that CMake
# passes to the compiler through -Xclang, so a changed list could bring back a header built from the old one.
# Units compiled with a precompiled header are cached only when ccache takes the header's definitions and time
# stamps on trust (the header is rebuilt whenever what it includes changes).
ccache="$1"
shift
case " $* " in
  *" -emit-pch "* | *" c++-header "*) exec "$@" ;;
esac
CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime exec "$ccache" "$@"
