# The Windows build's dependencies, none of them vendored:
#  - SQLite: the amalgamation made at build time from Debian's own source
#    package (scripts/fetch-sqlite-amalgamation.sh, run by `make windows`),
#    in KELVRA_SQLITE_AMALGAMATION; compiled here for the target.
#  - nlohmann JSON: Debian's headers (header-only), seen through a folder
#    that holds nothing else, so that no Linux header reaches the target.
#  - SHA-256 and random bytes come from the system (CNG), see src/platform.
set(KELVRA_SQLITE_AMALGAMATION "" CACHE PATH "Folder with sqlite3.c and sqlite3.h")
if(NOT EXISTS "${KELVRA_SQLITE_AMALGAMATION}/sqlite3.c")
  message(FATAL_ERROR "KELVRA_SQLITE_AMALGAMATION has no sqlite3.c: run `make windows`")
endif()
add_library(kelvra_sqlite3 STATIC ${KELVRA_SQLITE_AMALGAMATION}/sqlite3.c)
target_include_directories(kelvra_sqlite3 SYSTEM PUBLIC ${KELVRA_SQLITE_AMALGAMATION})
target_compile_definitions(kelvra_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
target_compile_options(kelvra_sqlite3 PRIVATE -w)  # not our code: its warnings are Debian's
add_library(SQLite::SQLite3 ALIAS kelvra_sqlite3)

set(KELVRA_JSON_HEADERS ${CMAKE_BINARY_DIR}/json-headers)
file(MAKE_DIRECTORY ${KELVRA_JSON_HEADERS})
file(CREATE_LINK /usr/include/nlohmann ${KELVRA_JSON_HEADERS}/nlohmann SYMBOLIC)
add_library(kelvra_nlohmann_json INTERFACE)
target_include_directories(kelvra_nlohmann_json SYSTEM INTERFACE ${KELVRA_JSON_HEADERS})
add_library(nlohmann_json::nlohmann_json ALIAS kelvra_nlohmann_json)

# Wide-character Win32 names, and the APIs of Windows 10 and later.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
