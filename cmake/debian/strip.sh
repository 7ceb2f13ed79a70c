#!/bin/sh
# The strip that the Debian packages' install step runs (scripts/package.sh sets CMAKE_STRIP to
# it): strip's own removal of symbols and debugging information, and, as dh_strip does, the
# compiler's .comment and .note sections, which no program needs.
exec strip --remove-section=.comment --remove-section=.note "$@"
