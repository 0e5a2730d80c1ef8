# SPDX-License-Identifier: MIT
# Every source, build and script file of the project says its licence in its first lines,
# so a file added without one is caught by the tests.
#   cmake -DSOURCE_DIR=<top of the tree> -P cmake/check_licence_lines.cmake
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}"
  "${SOURCE_DIR}/common/*" "${SOURCE_DIR}/platform/*" "${SOURCE_DIR}/maint/*"
  "${SOURCE_DIR}/doorfile/*" "${SOURCE_DIR}/tools/*" "${SOURCE_DIR}/tests/*.cpp"
  "${SOURCE_DIR}/tests/*.h" "${SOURCE_DIR}/tests/*CMakeLists.txt" "${SOURCE_DIR}/bench/*"
  "${SOURCE_DIR}/man/*" "${SOURCE_DIR}/contrib/*" "${SOURCE_DIR}/cmake/*")
list(APPEND files CMakeLists.txt .ci/run)
set(missing "")
foreach(name ${files})
  file(STRINGS "${SOURCE_DIR}/${name}" head LIMIT_COUNT 3)
  string(FIND "${head}" "SPDX-License-Identifier: MIT" at)
  if(at EQUAL -1)
    string(APPEND missing "\n  ${name}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "No SPDX-License-Identifier line in the first lines of:${missing}")
endif()
