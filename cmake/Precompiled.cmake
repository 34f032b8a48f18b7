# Precompiled headers, set once for whole folders so that every library and
# program in them gets one, whatever targets the folders define.
#
# Most of a test file's compile time is spent parsing GoogleTest, Qt and the
# standard library again; a target with several sources parses them once into
# its precompiled header. Each target gets its own (REUSE_FROM would need the
# same definitions everywhere). The headers are listed in cmake/precompiled/;
# the Qt modules among them are taken only when the target has them on its
# include path, so a target that does not link Qt Network never sees it.
option(PELLIX_PCH "Precompile the standard, Qt and GoogleTest headers" ON)

# pellix_precompile_folder(<folder> [QT_ONLY] <header>...): every library and
# program defined in <folder> or below with at least two C++ sources, and with
# QT_ONLY only those that link a Qt module themselves, precompiles the
# <header>s. Call it after the folder is added. (The standard headers alone
# cost more to precompile than the few plain sources spend parsing them.)
function(pellix_precompile_folder folder)
  cmake_parse_arguments(PARSE_ARGV 1 arg "QT_ONLY" "" "")
  set(headers ${arg_UNPARSED_ARGUMENTS})
  if(NOT PELLIX_PCH)
    return()
  endif()
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    if(arg_QT_ONLY)
      get_target_property(links ${target} LINK_LIBRARIES)
      if(NOT links MATCHES "Qt6::")
        continue()
      endif()
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.cpp$")
    list(LENGTH sources count)
    # One source parses the headers once anyway; the header would only add work.
    if(count GREATER_EQUAL 2)
      target_precompile_headers(${target} PRIVATE ${headers})
    endif()
  endforeach()
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(subfolder IN LISTS folders)
    if(arg_QT_ONLY)
      pellix_precompile_folder(${subfolder} QT_ONLY ${headers})
    else()
      pellix_precompile_folder(${subfolder} ${headers})
    endif()
  endforeach()
endfunction()
