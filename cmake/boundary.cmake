# kes_check_boundary(<source dir> <message mode>): fails when a file of the panel libraries
# (console/, systems/, profiles/, tools/) includes a header of the built-in engine
# (localengine/). Run as a script (cmake -DKES_SOURCE_DIR=... -P boundary.cmake) it checks
# and fails the same way.
function(kes_check_boundary source_dir mode)
  set(offenders "")
  foreach(folder console systems profiles tools)
    file(GLOB_RECURSE files ${source_dir}/${folder}/*.cpp ${source_dir}/${folder}/*.h
         ${source_dir}/${folder}/*.ui)
    foreach(f IN LISTS files)
      file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*localengine/")
      if(lines)
        file(RELATIVE_PATH rel ${source_dir} ${f})
        list(APPEND offenders "${rel}: ${lines}")
      endif()
    endforeach()
  endforeach()
  if(offenders)
    list(JOIN offenders "\n  " text)
    message(${mode} "The panels must use the engine boundary (engine/) only; these files "
                    "include the built-in engine:\n  ${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED KES_SOURCE_DIR)
  kes_check_boundary(${KES_SOURCE_DIR} FATAL_ERROR)
  message(STATUS "Engine boundary: the panel folders include the boundary only")
endif()
