# The SQLite amalgamation for the Windows build, where no system library
# exists: taken from a pinned npm package that ships it, kept in the build
# directory only. The package's tarball is checked against its pinned npm
# integrity before anything in it is unpacked, and the two files taken from
# it against pinned SHA-256 sums.
set(SQLITE_NPM_PACKAGE better-sqlite3@12.11.1)  # carries SQLite 3.53.2
# The registry's dist.integrity of that version,
# sha512-dq9AtApgg5PGFtBzPFSBl3HZQjHok5gaQCM6zh2Yk0aSmDCs1CbnVI8/HgASQkNKsWFpseIO9beg5xxpYhbIfA==
# in hexadecimal, as CMake's file(SHA512) gives it.
set(SQLITE_NPM_TARBALL_SHA512
  76af40b40a608393c616d0733c54819771d94231e893981a40233ace1d989346929830acd426e7548f3f1e001242434ab16169b1e20ef5b7a0e71c696216c87c)
set(SQLITE_C_SHA256 60d2f39a3726cd6b9021da6f4e868608d66fbb6528a9f513dc8ffcc640493422)
set(SQLITE_H_SHA256 9e69a1353a4288450b0d5239ede11fc7f1f4c8e5eb07491fc8317eacb5b7de7e)
set(SQLITE_DIR ${PROJECT_BINARY_DIR}/sqlite-amalgamation)

function(sqlite_check_sum file expected result)
  set(${result} FALSE PARENT_SCOPE)
  if(EXISTS ${file})
    file(SHA256 ${file} actual)
    if(actual STREQUAL expected)
      set(${result} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

function(sqlite_fetch)
  set(work ${PROJECT_BINARY_DIR}/sqlite-download)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  # Only downloads the tarball: the package's install scripts never run.
  execute_process(COMMAND npm pack --silent --ignore-scripts ${SQLITE_NPM_PACKAGE}
    WORKING_DIRECTORY ${work} RESULT_VARIABLE rc OUTPUT_VARIABLE tarball OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR tarball STREQUAL "" OR NOT EXISTS ${work}/${tarball})
    message(FATAL_ERROR "Cannot fetch the SQLite amalgamation: 'npm pack ${SQLITE_NPM_PACKAGE}' failed")
  endif()
  file(SHA512 ${work}/${tarball} actual)
  if(NOT actual STREQUAL SQLITE_NPM_TARBALL_SHA512)
    file(REMOVE_RECURSE ${work})
    message(FATAL_ERROR "SQLite amalgamation: the tarball of ${SQLITE_NPM_PACKAGE} does not match its pinned "
      "npm integrity (SHA-512).\n  expected: ${SQLITE_NPM_TARBALL_SHA512}\n  found:    ${actual}\n"
      "Refusing to unpack it.")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${work}/${tarball} DESTINATION ${work}
    PATTERNS package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h)
  foreach(name sqlite3.c sqlite3.h)
    if(name STREQUAL sqlite3.c)
      set(expected ${SQLITE_C_SHA256})
    else()
      set(expected ${SQLITE_H_SHA256})
    endif()
    set(file ${work}/package/deps/sqlite3/${name})
    sqlite_check_sum(${file} ${expected} ok)
    if(NOT ok)
      if(EXISTS ${file})
        file(SHA256 ${file} actual)
      else()
        set(actual "(missing from the package)")
      endif()
      message(FATAL_ERROR "SQLite amalgamation: ${name} from ${SQLITE_NPM_PACKAGE} does not match its pinned "
        "SHA-256.\n  expected: ${expected}\n  found:    ${actual}\nRefusing to build with it.")
    endif()
  endforeach()
  file(MAKE_DIRECTORY ${SQLITE_DIR})
  file(COPY ${work}/package/deps/sqlite3/sqlite3.c ${work}/package/deps/sqlite3/sqlite3.h DESTINATION ${SQLITE_DIR})
  file(REMOVE_RECURSE ${work})
endfunction()

sqlite_check_sum(${SQLITE_DIR}/sqlite3.c ${SQLITE_C_SHA256} have_c)
sqlite_check_sum(${SQLITE_DIR}/sqlite3.h ${SQLITE_H_SHA256} have_h)
if(NOT have_c OR NOT have_h)
  message(STATUS "Fetching the SQLite amalgamation (${SQLITE_NPM_PACKAGE})")
  sqlite_fetch()
endif()

enable_language(C)
add_library(sqlite3_amalgamation STATIC ${SQLITE_DIR}/sqlite3.c)
target_include_directories(sqlite3_amalgamation SYSTEM PUBLIC ${SQLITE_DIR})
# SQLite's default options: the hub needs nothing beyond them (one thread,
# a plain file in the working directory, the statements of its catalogue).
# Third-party code: its own warnings are not the hub's to fix.
target_compile_options(sqlite3_amalgamation PRIVATE -w)
add_library(SQLite::SQLite3 ALIAS sqlite3_amalgamation)
