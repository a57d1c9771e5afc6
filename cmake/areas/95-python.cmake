# The Python extension module `tarnwick` (CPython stable ABI, 3.10 and later). Built when asked
# for (-DTW_BUILD_PYTHON=ON) and always when scikit-build drives the build (`pip install .`).
if(TW_BUILD_PYTHON OR SKBUILD)
  find_package(Python 3.10 REQUIRED COMPONENTS Interpreter Development.Module)

  tw_existing_sources(TW_PY_SOURCES
    python/args.cpp
    python/module.cpp
    python/tarnwick_class.cpp)
  add_library(tarnwick_python MODULE ${TW_PY_SOURCES})
  target_include_directories(tarnwick_python PRIVATE ${PROJECT_SOURCE_DIR} ${Python_INCLUDE_DIRS})
  target_compile_definitions(tarnwick_python PRIVATE Py_LIMITED_API=0x030A0000)
  target_compile_options(tarnwick_python PRIVATE ${TW_WARNINGS})
  # Everything but the init function stays inside the library, so the static libraries linked in
  # cannot clash with another extension's copies of the same dependencies.
  set_target_properties(tarnwick_python PROPERTIES
    PREFIX ""
    OUTPUT_NAME tarnwick
    SUFFIX ".abi3.so"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/python
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/python/exports.map)
  target_link_options(tarnwick_python PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/python/exports.map -Wl,--exclude-libs,ALL)
  target_link_libraries(tarnwick_python PRIVATE tw_cli)
  foreach(lib IN ITEMS tw_ops tw_causal tw_memory_core tw_store)
    if(TARGET ${lib})
      target_link_libraries(tarnwick_python PRIVATE ${lib})
    endif()
  endforeach()

  install(TARGETS tarnwick_python LIBRARY DESTINATION . COMPONENT python)
endif()
