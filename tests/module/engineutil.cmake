# module.ini settings and the product YAML configuration.
vexa_gtest(NAME module_settings_test LABEL module
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/product_config_test.cpp
  LIBS vexa_module)

# vexa.so loaded by the real php, plain and with opcache's tracing JIT. Not in the
# sanitizer build: a php built without the sanitizer runtime cannot load such a module.
if(NOT VEXA_SANITIZE)
  vexa_script_test(NAME module_php_shell LABEL module
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/php_shell_test.sh $<TARGET_FILE:vexa>)
endif()
