# Run as the last step of `cmake --install`: writes the files this install
# put in place to KEL_INSTALLED_LIST, which the target uninstall reads.
# CMake's own install_manifest.txt will not do: cpack installs the build
# into its staging folder too and writes that file anew, naming the paths
# the package has under /usr, so an uninstall after `cpack -G DEB` would
# leave the real install and take away the installed package's files.
# cpack's staging install (DESTDIR under _CPack_Packages) leaves the list of
# the last real install as it was.
if("$ENV{DESTDIR}" MATCHES "/_CPack_Packages/")
  return()
endif()
list(JOIN CMAKE_INSTALL_MANIFEST_FILES "\n" kelInstalled)
file(WRITE "${KEL_INSTALLED_LIST}" "${kelInstalled}\n")
