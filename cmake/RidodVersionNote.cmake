# The version note: a program's four-part file version as an ELF note,
# compiled into the program itself. "2.10.4" becomes 2.10.4.0.
set(RIDOD_VERSION_NOTE_SOURCE "${CMAKE_CURRENT_LIST_DIR}/../tools/quitwarden/version/version_note.cpp")
function(ridod_embed_version_note target version)
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts count)
  if(count LESS 1 OR count GREATER 4)
    message(FATAL_ERROR "version note: '${version}' is no version of one to four numbers")
  endif()
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  list(GET parts 0 major)
  list(GET parts 1 minor)
  list(GET parts 2 patch)
  list(GET parts 3 build)
  target_sources(${target} PRIVATE "${RIDOD_VERSION_NOTE_SOURCE}")
  target_compile_definitions(${target} PRIVATE
    RIDOD_NOTE_VERSION_MAJOR=${major} RIDOD_NOTE_VERSION_MINOR=${minor}
    RIDOD_NOTE_VERSION_PATCH=${patch} RIDOD_NOTE_VERSION_BUILD=${build})
endfunction()

