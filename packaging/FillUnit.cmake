# Run by `cmake --install` (and so by CPack) right after the user unit is
# copied: fills its paths in with the prefix it is installed under, so that
# `--prefix ~/.local` and the package's /usr both name the installed program.
# PELLIX_UNIT, PELLIX_BINDIR and PELLIX_DOCDIR are set by the install rule.
foreach(name BINDIR DOCDIR)
  set(path "${PELLIX_${name}}")
  if(NOT IS_ABSOLUTE "${path}")
    set(path "${CMAKE_INSTALL_PREFIX}/${path}")
  endif()
  set(${name} "${path}")
endforeach()
set(unit "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${PELLIX_UNIT}")
file(READ "${unit}" text)
file(CONFIGURE OUTPUT "${unit}" CONTENT "${text}" @ONLY)
