#!/bin/sh
# Runs a window test on a virtual X display (Xvfb), where the test starts a
# window manager of its own. Exits 77, which CTest counts as skipped, when
# the X tools it needs are not installed.
for tool in xvfb-run openbox xprop; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (packages xvfb, openbox, x11-utils)"
    exit 77
  fi
done
exec xvfb-run -a -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb "$@"
