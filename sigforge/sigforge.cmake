# The rule compiler: a library of its parts (so tests reach them) and the program.
file(GLOB SIGFORGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
list(REMOVE_ITEM SIGFORGE_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
add_library(sigforge_core STATIC ${SIGFORGE_SOURCES})
target_include_directories(sigforge_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(sigforge_core PUBLIC vexa::hyperscan vexa::pcre yaml-cpp Threads::Threads)

add_executable(sigforge ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(sigforge PRIVATE sigforge_core)
