# orvane_add_test(<name> SOURCES ... [LIBS ...] [ENV VAR=value ...] [RESOURCE_LOCK lock ...] [TIMEOUT s] [BROWSER])
# Builds a test executable and registers it with CTest. Every run gets its own temporary
# HOME, XDG folders and LOCALAPPDATA through tests/isolated.sh, and the offscreen platform.
# BROWSER marks a test that runs Qt WebEngine (see the sanitizer note below).
function(orvane_add_test name)
  cmake_parse_arguments(T "BROWSER" "TIMEOUT" "SOURCES;LIBS;ENV;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(TARGET Qt6::Test)
    target_link_libraries(${name} PRIVATE Qt6::Test)
  endif()
  target_compile_definitions(${name} PRIVATE
    ORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    ORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/isolated.sh $<TARGET_FILE:${name}>)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QTWEBENGINE_DISABLE_SANDBOX=1;QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu;ORVANE_BINARY_DIR=${PROJECT_BINARY_DIR};${T_ENV}")
  if(T_BROWSER AND ORVANE_SANITIZE)
    # libQt6WebEngineCore frees some of its objects through a base type without a virtual
    # destructor (a new-delete-type-mismatch inside Chromium's glue, not in our frames): that
    # one check is off for the browser tests, every other check stays.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "ASAN_OPTIONS=${ORVANE_ASAN_OPTIONS}:new_delete_type_mismatch=0")
  endif()
  if(T_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
endfunction()
