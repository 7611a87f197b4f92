# Run at install time (install(CODE) in packaging.cmake): writes the units
# and the cron file of examples/ into ${examples_output}, made to run the
# postbag of ${bindir}. examples/ names /usr/bin/postbag and a PATH of
# /usr/bin:/bin, the package's; another prefix puts its own bin/ in front.
foreach(name systemd/postbag.service systemd/postbag.timer cron/postbag)
  file(READ "${examples_source}/${name}" text)
  string(REPLACE "/usr/bin/postbag" "${bindir}/postbag" text "${text}")
  if(NOT bindir STREQUAL "/usr/bin")
    string(REGEX REPLACE "(^|\n)PATH=" "\\1PATH=${bindir}:" text "${text}")
  endif()
  file(WRITE "${examples_output}/${name}" "${text}")
endforeach()
