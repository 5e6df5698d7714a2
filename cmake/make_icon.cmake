# Script mode: the windows' icon (OUT) from the pages' logo (IN). The icon is
# the logo's mark, the square of the logo's height at its left end, in the
# colours that the logo's custom properties fall back to: the icon is drawn
# by the image loader, which knows no var().
file(READ ${IN} svg)
string(REGEX REPLACE "var\\(--[A-Za-z0-9_-]+, *([^)]+)\\)" "\\1" svg "${svg}")
if(NOT svg MATCHES "viewBox=\"0 0 [0-9.]+ ([0-9.]+)\"")
  message(FATAL_ERROR "make_icon: ${IN} has no viewBox of the form \"0 0 W H\"")
endif()
set(side ${CMAKE_MATCH_1})
string(REGEX REPLACE "viewBox=\"0 0 [0-9.]+ [0-9.]+\"" "viewBox=\"0 0 ${side} ${side}\"" svg "${svg}")
string(REGEX REPLACE " width=\"[0-9.]+\" height=\"[0-9.]+\"" " width=\"${side}\" height=\"${side}\"" svg "${svg}")
file(WRITE ${OUT}.tmp "${svg}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
