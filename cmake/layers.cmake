# The application is a stack of static libraries, one per folder of app/. A layer links only the
# layers below it, and a source that includes a header of a layer it may not use fails the build
# (the check runs before any layer compiles, whenever a source or header changes).

# voramo_layer(<name> DIR <folder> DEPS <layers below> SOURCES <files>)
function(voramo_layer name)
  cmake_parse_arguments(L "" "DIR" "DEPS;SOURCES" ${ARGN})
  add_library(voramo_${name} STATIC ${L_SOURCES})
  set(_libs)
  set(_allowed ${name})
  foreach(dep IN LISTS L_DEPS)
    list(APPEND _libs voramo_${dep})
    get_property(_below GLOBAL PROPERTY VORAMO_LAYER_ALLOWED_${dep})
    list(APPEND _allowed ${_below})
  endforeach()
  list(REMOVE_DUPLICATES _allowed)
  target_link_libraries(voramo_${name} PUBLIC ${_libs})
  set_property(GLOBAL PROPERTY VORAMO_LAYER_ALLOWED_${name} ${_allowed})
  set_property(GLOBAL APPEND PROPERTY VORAMO_LAYERS ${name})
  set_property(GLOBAL PROPERTY VORAMO_LAYER_DIR_${name} ${L_DIR})
endfunction()

# Writes the allowed uses of every layer and adds the check every layer waits for.
function(voramo_check_layers)
  get_property(_layers GLOBAL PROPERTY VORAMO_LAYERS)
  set(_rules "")
  set(_files)
  foreach(name IN LISTS _layers)
    get_property(_dir GLOBAL PROPERTY VORAMO_LAYER_DIR_${name})
    get_property(_allowed GLOBAL PROPERTY VORAMO_LAYER_ALLOWED_${name})
    list(JOIN _allowed "," _allowed_text)
    string(APPEND _rules "${name}|${_dir}|${_allowed_text}\n")
    file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${_dir}/*.cpp ${CMAKE_SOURCE_DIR}/${_dir}/*.h)
    list(APPEND _files ${_sources})
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${_rules}")
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/layers.ok
    COMMAND ${CMAKE_COMMAND} -DRULES=${CMAKE_BINARY_DIR}/layers.txt -DROOT=${CMAKE_SOURCE_DIR}
            -DSTAMP=${CMAKE_BINARY_DIR}/layers.ok -P ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    DEPENDS ${_files} ${CMAKE_BINARY_DIR}/layers.txt ${CMAKE_SOURCE_DIR}/cmake/check_layers.cmake
    COMMENT "Checking that every layer includes only the layers below it"
    VERBATIM)
  add_custom_target(voramo_layer_check DEPENDS ${CMAKE_BINARY_DIR}/layers.ok)
  foreach(name IN LISTS _layers)
    if(TARGET voramo_${name})
      add_dependencies(voramo_${name} voramo_layer_check)
    endif()
  endforeach()
endfunction()
