# module.ini settings and the product YAML configuration.
vexa_gtest(NAME module_settings_test LABEL module
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/product_config_test.cpp
  LIBS vexa_module)
